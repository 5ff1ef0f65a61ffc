#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/duty_grid.h"
#include "core/global_thread_state.h"
#include "core/thread_support.h"
#include "poll_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The grid's clock in these tests: it moves only when a turn takes time or the grid
// waits for its next tick (which it reaches `lateness` late), so every moment is exact.
std::atomic<long> g_fakeMs{0};
std::atomic<long> g_waits{0};
long g_waitLimit = 0;
long g_latenessMs = 0;

Clock::time_point fakeNow() { return Clock::time_point(milliseconds(g_fakeMs.load())); }

// Reaches the deadline; the grid stops after `g_waitLimit` waits or at the stop.
bool fakeWaitUntil(GlobalThreadState* state, Clock::time_point deadline) {
    long target = std::chrono::duration_cast<milliseconds>(deadline.time_since_epoch()).count() + g_latenessMs;
    if (target > g_fakeMs.load()) g_fakeMs.store(target);
    return g_waits.fetch_add(1) + 1 >= g_waitLimit || threadsMustStop(state, "test");
}

void useFakeClock(DutyGrid* grid, long waits, long latenessMs) {
    g_fakeMs.store(1000000);
    g_waits.store(0);
    g_waitLimit = waits;
    g_latenessMs = latenessMs;
    grid->now = fakeNow;
    grid->waitUntil = fakeWaitUntil;
}

// A duty that records the (fake) second of each turn, and takes `takesMs` of the clock.
struct Recorder {
    std::vector<long> seconds;
    long takesMs = 0;
    int ends = 0;
};

long fakeSecond() { return (g_fakeMs.load() - 1000000) / 1000; }

DutyTurn recordTurn(void* arg) {
    auto* recorder = static_cast<Recorder*>(arg);
    recorder->seconds.push_back(fakeSecond());
    g_fakeMs.fetch_add(recorder->takesMs);
    return DutyTurn::Done;
}

void recordEnd(void* arg) { static_cast<Recorder*>(arg)->ends++; }

std::vector<long> everyNth(long period, long last) {
    std::vector<long> seconds;
    for (long second = 0; second <= last; second += period) seconds.push_back(second);
    return seconds;
}

}  // namespace

// Each duty turns on its own ticks of the grid, counted from the grid's start: turns that
// take most of a tick, and a wake-up that comes late, do not push the later ticks.
TEST(DutyGrid, DutiesTurnOnTheirPeriodsWithoutDrift) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_TRUE(state != nullptr);
    static DutyGrid grid;
    dutyGridInit(&grid, state);
    useFakeClock(&grid, 30, 150);
    Recorder everySecond, everyFive, everyTen;
    everySecond.takesMs = 400;
    everyFive.takesMs = 300;
    ASSERT_TRUE(addDuty(&grid, "everySecond", 1, recordTurn, nullptr, recordEnd, &everySecond));
    ASSERT_TRUE(addDuty(&grid, "everyFive", 5, recordTurn, nullptr, recordEnd, &everyFive));
    ASSERT_TRUE(addDuty(&grid, "everyTen", 10, recordTurn, nullptr, recordEnd, &everyTen));
    runDutyGrid(&grid);
    EXPECT_EQ(everySecond.seconds, everyNth(1, 29));
    EXPECT_EQ(everyFive.seconds, everyNth(5, 29));
    EXPECT_EQ(everyTen.seconds, everyNth(10, 29));
    EXPECT_EQ(everySecond.ends + everyFive.ends + everyTen.ends, 3);  // each ends once, at the stop
    globalThreadStateDestroy(state);
}

// A turn that overran ticks is not run again to catch up: the grid goes on at the next
// tick still ahead, and each duty keeps to its own ticks.
TEST(DutyGrid, AnOverrunSkipsTheTicksItTookWithoutShiftingTheGrid) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_TRUE(state != nullptr);
    static DutyGrid grid;
    dutyGridInit(&grid, state);
    useFakeClock(&grid, 8, 0);
    Recorder slow, everyTwo;
    slow.takesMs = 2500;  // ticks 1 and 2 pass during each of its turns
    ASSERT_TRUE(addDuty(&grid, "slow", 1, recordTurn, nullptr, nullptr, &slow));
    ASSERT_TRUE(addDuty(&grid, "everyTwo", 2, recordTurn, nullptr, nullptr, &everyTwo));
    runDutyGrid(&grid);
    EXPECT_EQ(slow.seconds, (std::vector<long>{0, 3, 6, 9, 12, 15, 18, 21}));
    // everyTwo runs after slow in the same tick, at whichever of its own ticks came due.
    EXPECT_EQ(everyTwo.seconds, (std::vector<long>{2, 5, 8, 11, 14, 17, 20, 23}));
    globalThreadStateDestroy(state);
}

namespace {

// A duty whose every turn asks for long work that runs until the test releases it.
struct Blocker {
    std::atomic<int> turns{0};
    std::atomic<int> works{0};
    std::atomic<bool> release{false};
    std::atomic<int> ends{0};
};

DutyTurn blockerTurn(void* arg) {
    static_cast<Blocker*>(arg)->turns++;
    return DutyTurn::LongWork;
}

void blockerWork(void* arg) {
    auto* blocker = static_cast<Blocker*>(arg);
    blocker->works++;
    while (!blocker->release.load()) std::this_thread::sleep_for(milliseconds(5));
}

void blockerEnd(void* arg) { static_cast<Blocker*>(arg)->ends++; }

std::atomic<int> g_quickTurns{0};
DutyTurn quickTurn(void*) {
    g_quickTurns++;
    return DutyTurn::Done;
}

}  // namespace

// Long work runs on a thread of its own: the other duties keep their turns meanwhile, the
// duty's own turns are skipped while it runs, and the grid's stop waits for it before the
// duties' ends.
TEST(DutyGrid, LongWorkDelaysNoOtherDutyAndSkipsItsOwnTurnsWhileItRuns) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_TRUE(state != nullptr);
    static DutyGrid grid;
    dutyGridInit(&grid, state, milliseconds(20));
    Blocker blocker;
    g_quickTurns.store(0);
    ASSERT_TRUE(addDuty(&grid, "blocker", 1, blockerTurn, blockerWork, blockerEnd, &blocker));
    ASSERT_TRUE(addDuty(&grid, "quick", 1, quickTurn, nullptr, nullptr, nullptr));
    std::thread runner([&] { runDutyGrid(&grid); });

    // Ten of the other duty's turns while the first long work still runs.
    EXPECT_TRUE(pollUntil([] { return g_quickTurns.load() >= 10; }));
    EXPECT_EQ(blocker.turns.load(), 1);
    EXPECT_EQ(blocker.works.load(), 1);

    // Released, the duty turns again at a later tick.
    blocker.release.store(true);
    EXPECT_TRUE(pollUntil([&] { return blocker.works.load() >= 2; }));

    // The stop waits for the long work that still runs, then ends the duties.
    blocker.release.store(false);
    int seen = blocker.works.load();
    EXPECT_TRUE(pollUntil([&] { return blocker.works.load() > seen; }));
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    std::this_thread::sleep_for(milliseconds(100));  // the grid holds while the work runs
    EXPECT_EQ(blocker.ends.load(), 0);
    blocker.release.store(true);
    runner.join();
    EXPECT_EQ(blocker.ends.load(), 1);
    EXPECT_EQ(grid.workers.load(), 0);
    globalThreadStateDestroy(state);
}

// The stop ends the grid's wait for its next tick at once, not at the tick.
TEST(DutyGrid, AStopEndsTheWaitForTheNextTickAtOnce) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_TRUE(state != nullptr);
    static DutyGrid grid;
    dutyGridInit(&grid, state, std::chrono::seconds(600));
    g_quickTurns.store(0);
    ASSERT_TRUE(addDuty(&grid, "quick", 1, quickTurn, nullptr, nullptr, nullptr));
    std::thread runner([&] { runDutyGrid(&grid); });
    ASSERT_TRUE(pollUntil([] { return g_quickTurns.load() >= 1; }));
    std::this_thread::sleep_for(milliseconds(100));  // the grid waits for its next tick
    auto stop = Clock::now();
    ASSERT_EQ(setGlobalThreadState(state, 1), 0);
    runner.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - stop).count(), 30.0);  // not the 600 s tick
    EXPECT_EQ(g_quickTurns.load(), 1);
    globalThreadStateDestroy(state);
}

// A duty whose turn ends it is not turned again, and its end runs once.
TEST(DutyGrid, AnEndedDutyTurnsNoMore) {
    GlobalThreadState* state = globalThreadStateInit();
    ASSERT_TRUE(state != nullptr);
    static DutyGrid grid;
    dutyGridInit(&grid, state);
    useFakeClock(&grid, 6, 0);
    static int turns = 0;
    static int ends = 0;
    turns = ends = 0;
    ASSERT_TRUE(addDuty(
        &grid, "once", 1, [](void*) { return ++turns == 2 ? DutyTurn::End : DutyTurn::Done; }, nullptr,
        [](void*) { ++ends; }, nullptr));
    runDutyGrid(&grid);
    EXPECT_EQ(turns, 2);
    EXPECT_EQ(ends, 1);
    globalThreadStateDestroy(state);
}

namespace {

DutyGrid g_workGrid;

// The fake wait, with long work made part of the clock's story: the grid's wait first lets
// the long work that runs end (it moves the clock by what it takes), then reaches the tick.
bool waitForWorkThenTick(GlobalThreadState* state, Clock::time_point deadline) {
    while (g_workGrid.workers.load() > 0) std::this_thread::sleep_for(milliseconds(1));
    return fakeWaitUntil(state, deadline);
}

DutyTurn longWorkTurn(void* arg) {
    static_cast<Recorder*>(arg)->seconds.push_back(fakeSecond());
    return DutyTurn::LongWork;
}

void takeLong(void* arg) { g_fakeMs.fetch_add(static_cast<Recorder*>(arg)->takesMs); }

}  // namespace

// A duty with long work turns again a whole period after that work ended, as a loop that
// sleeps after its work: never sooner (a poll that began late is not followed at once by
// one on the grid's tick), and without waiting a further period when the work overran its
// next tick.
TEST(DutyGrid, LongWorkCountsTheDutysPeriodFromItsEnd) {
    struct Case {
        long takesMs;
        long latenessMs;
        std::vector<long> seconds;
    };
    const Case cases[] = {
        {3500, 0, {0, 14, 28, 42}},     // ends at 3.5 s: next at the first tick from 13.5 s
        {12500, 0, {0, 23, 46, 69}},    // ran past its next tick (10): 10 s after its end
        {0, 700, {0, 10, 21, 32}},      // ticks 0.7 s late: 10 s after the work's late end, not tick 20
    };
    for (const Case& c : cases) {
        GlobalThreadState* state = globalThreadStateInit();
        ASSERT_TRUE(state != nullptr);
        dutyGridInit(&g_workGrid, state);
        useFakeClock(&g_workGrid, 80, c.latenessMs);
        g_workGrid.waitUntil = waitForWorkThenTick;
        Recorder poll;
        poll.takesMs = c.takesMs;
        ASSERT_TRUE(addDuty(&g_workGrid, "poll", 10, longWorkTurn, takeLong, nullptr, &poll));
        runDutyGrid(&g_workGrid);
        ASSERT_GE(poll.seconds.size(), c.seconds.size()) << c.takesMs;
        poll.seconds.resize(c.seconds.size());
        EXPECT_EQ(poll.seconds, c.seconds) << "takes " << c.takesMs << " ms, ticks " << c.latenessMs << " ms late";
        globalThreadStateDestroy(state);
    }
}
