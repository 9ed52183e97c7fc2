// Stands in for the event thread in a test: posts queue to the test's own
// thread and deliver() hands every posted event to a capture list.
#pragma once
#include <windows.h>
#include <vector>

#include "combat/intake.h"
#include "host/main_state.h"

class posted_capture {
public:
    static std::vector<queued_event>& events()
    {
        static std::vector<queued_event> list;
        return list;
    }

    void start()
    {
        events().clear();
        saved_processors_ = g_event_processors;
        g_event_processors.area = capture;
        saved_thread_ = g_main.thread_event;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main.thread_event, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
    }

    void stop()
    {
        deliver();
        CloseHandle(g_main.thread_event);
        g_main.thread_event = saved_thread_;
        g_event_processors = saved_processors_;
    }

    // Runs the event thread's part here.
    static void deliver()
    {
        SleepEx(0, TRUE);
        event_drain();
    }

    // Delivers and forgets what was posted so far.
    static void reset()
    {
        deliver();
        events().clear();
    }

    // Delivers, then takes the statechange codes posted for one record.
    static std::vector<uint8_t> codes_for(const void* record)
    {
        deliver();
        std::vector<uint8_t> codes;
        for (const queued_event& q : events())
            if (q.ev.src_id == (uint64_t)(uintptr_t)record) codes.push_back(q.ev.statechange);
        return codes;
    }

private:
    event_processors saved_processors_ = {};
    HANDLE saved_thread_ = nullptr;

    static void capture(combat_context*, queued_event* q)
    {
        events().push_back(*q);
        event_free(q);
    }
};
