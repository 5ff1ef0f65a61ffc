#pragma once

#include <atomic>
#include <chrono>

struct GlobalThreadState;

// What a duty's turn asks of the grid.
enum class DutyTurn {
    Done,      // the turn's work is done
    LongWork,  // the turn found work that can take long: the grid runs the duty's long work
               // on a counted thread of its own, so that no other duty waits for it
    End,       // the duty has no more turns (its end runs at once)
};

// One duty of the grid: a short turn every `periodTicks` ticks of the grid, on the grid's
// thread. Its long work runs one at a time; the duty has no turn while it runs, and its next
// turn comes a whole period after the work ended.
struct Duty {
    const char* name;  // its start function: its log lines and the name of its long work's thread
    int periodTicks;
    DutyTurn (*turn)(void* context);
    void (*longWork)(void* context);  // null for a duty whose turn asks for none
    void (*end)(void* context);       // once, when the duty ends or the grid stops; may be null
    void* context;
    struct DutyGrid* grid;
    long nextTick;  // the grid's; the long work sets it when it ends
    bool ended;
    std::atomic<bool> working;  // its long work runs
};

inline constexpr int DUTY_GRID_MAX = 10;
inline constexpr std::chrono::milliseconds DUTY_GRID_TICK{1000};

// The grid: one thread that wakes on every tick of the monotonic clock (each at a fixed
// distance from its start, so the turns' own time does not make it drift) and runs the
// duties that are due. The record lives until every thread is gone: the long work of its
// duties points into it.
struct DutyGrid {
    GlobalThreadState* globalThreadState;
    std::chrono::steady_clock::duration tick;
    Duty duties[DUTY_GRID_MAX];
    int count;
    std::atomic<int> workers;  // long work that runs
    std::chrono::steady_clock::time_point start;  // the grid's tick 0
    // The clock and the wait until a moment of it (true at the stop): the monotonic clock
    // and the stop-aware wait, unless a test puts in its own.
    std::chrono::steady_clock::time_point (*now)();
    bool (*waitUntil)(GlobalThreadState* globalThreadState, std::chrono::steady_clock::time_point deadline);
};

void dutyGridInit(DutyGrid* grid, GlobalThreadState* globalThreadState,
                  std::chrono::steady_clock::duration tick = DUTY_GRID_TICK);
// Adds a duty, first due on the grid's first tick; false (logged) when the grid is full.
bool addDuty(DutyGrid* grid, const char* name, int periodTicks, DutyTurn (*turn)(void*), void (*longWork)(void*),
             void (*end)(void*), void* context);
// Runs the duties until the threads are asked to stop; then waits for the long work still
// running and runs the end of each duty that has not ended.
void runDutyGrid(DutyGrid* grid);
// The grid's counted thread: runDutyGrid, `arg` being the DutyGrid.
void* dutyGrid(void* arg);
