#include "core/duty_grid.h"

#include <cstring>
#include <thread>

#include "core/logging.h"
#include "core/thread_support.h"

namespace {

constexpr const char* NAME = "dutyGrid";
constexpr std::chrono::milliseconds WORK_END_LOOK{10};

void* dutyWork(void* arg) {
    auto* duty = static_cast<Duty*>(arg);
    DutyGrid* grid = duty->grid;
    GlobalThreadState* globalThreadState = grid->globalThreadState;
    const char* name = duty->name;
    duty->longWork(duty->context);
    // The duty's period counts from the end of its long work, as a loop that sleeps after its
    // work would have it: the next turn comes on the first tick a whole period after the work
    // ended, however late the work began or however long it took. The grid reads this only
    // once `working` is down.
    const auto due = grid->now() - grid->start + duty->periodTicks * grid->tick;
    long next = static_cast<long>(due / grid->tick);
    if (next * grid->tick < due) ++next;
    duty->nextTick = next;
    duty->working.store(false);
    leaveCountedThread(globalThreadState, name);
    // Last: the grid's end waits for this, and only then may the thread state go.
    grid->workers.fetch_sub(1);
    return nullptr;
}

void startLongWork(DutyGrid* grid, Duty* duty) {
    if (duty->longWork == nullptr) return;
    duty->working.store(true);
    grid->workers.fetch_add(1);
    int rc = startUnjoinedThread(grid->globalThreadState, dutyWork, duty, Detacher::Starter, duty->name);
    if (rc != 0) {
        logPrint(0, "*%s: %s pthread_create failed: %s\n", NAME, duty->name, std::strerror(rc));
        grid->workers.fetch_sub(1);
        duty->working.store(false);
    }
}

void endDuty(Duty* duty) {
    duty->ended = true;
    if (duty->end != nullptr) duty->end(duty->context);
}

void runDueDuties(DutyGrid* grid, long tick) {
    for (int i = 0; i < grid->count; ++i) {
        Duty* duty = &grid->duties[i];
        // While its long work runs the duty has no turns; the work's end sets its next one.
        if (duty->ended || duty->working.load() || tick < duty->nextTick) continue;
        // Otherwise the duty keeps to its own ticks of the grid, whatever ticks were missed.
        while (duty->nextTick <= tick) duty->nextTick += duty->periodTicks;
        switch (duty->turn(duty->context)) {
            case DutyTurn::Done:
                break;
            case DutyTurn::LongWork:
                startLongWork(grid, duty);
                break;
            case DutyTurn::End:
                endDuty(duty);
                break;
        }
    }
}

std::chrono::steady_clock::time_point monotonicNow() { return std::chrono::steady_clock::now(); }

bool waitForTick(GlobalThreadState* globalThreadState, std::chrono::steady_clock::time_point deadline) {
    return waitUntilUnlessStopping(globalThreadState, NAME, deadline);
}

}  // namespace

void dutyGridInit(DutyGrid* grid, GlobalThreadState* globalThreadState, std::chrono::steady_clock::duration tick) {
    grid->now = monotonicNow;
    grid->waitUntil = waitForTick;
    grid->globalThreadState = globalThreadState;
    grid->tick = tick;
    grid->count = 0;
    grid->workers.store(0);
}

bool addDuty(DutyGrid* grid, const char* name, int periodTicks, DutyTurn (*turn)(void*), void (*longWork)(void*),
             void (*end)(void*), void* context) {
    if (grid->count >= DUTY_GRID_MAX) {
        logPrint(0, "*%s: no room for duty %s\n", NAME, name);
        return false;
    }
    Duty* duty = &grid->duties[grid->count++];
    duty->name = name;
    duty->periodTicks = periodTicks > 0 ? periodTicks : 1;
    duty->turn = turn;
    duty->longWork = longWork;
    duty->end = end;
    duty->context = context;
    duty->grid = grid;
    duty->nextTick = 0;
    duty->ended = false;
    duty->working.store(false);
    return true;
}

void runDutyGrid(DutyGrid* grid) {
    GlobalThreadState* globalThreadState = grid->globalThreadState;
    const auto start = grid->now();
    grid->start = start;
    long tick = 0;
    while (!threadsMustStop(globalThreadState, NAME)) {
        runDueDuties(grid, tick);
        // The next tick still ahead: turns that overran a tick do not run twice to catch up.
        long passed = static_cast<long>((grid->now() - start) / grid->tick);
        tick = passed >= tick ? passed + 1 : tick + 1;
        if (grid->waitUntil(globalThreadState, start + tick * grid->tick)) break;
    }
    // The long work ends at the stop as well; the duties' ends come after it.
    while (grid->workers.load() > 0) std::this_thread::sleep_for(WORK_END_LOOK);
    for (int i = 0; i < grid->count; ++i) {
        if (!grid->duties[i].ended) endDuty(&grid->duties[i]);
    }
}

void* dutyGrid(void* arg) {
    auto* grid = static_cast<DutyGrid*>(arg);
    GlobalThreadState* globalThreadState = grid->globalThreadState;
    runDutyGrid(grid);
    leaveCountedThread(globalThreadState, NAME);
    return nullptr;
}
