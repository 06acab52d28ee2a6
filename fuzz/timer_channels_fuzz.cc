// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the timer thread's reading of the client's channels: the input fills the heartbeat and
// control channels of an in-memory shared area byte for byte (flag byte and text, a text without
// terminator included), and a few ticks of the timer handler take them. The status flags must
// stay 0 or 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime_state.h"

namespace {

bool is_flag(int v) {
    return v == 0 || v == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SHMEM_CHANNELS area;
    memset(&area, 0, sizeof(area));
    size_t half = size / 2;
    memcpy(&area.heartbeat, data, half < MSG_CHANNEL_SIZE ? half : MSG_CHANNEL_SIZE);
    size_t rest = size - half;
    memcpy(&area.control, data + half, rest < MSG_CHANNEL_SIZE ? rest : MSG_CHANNEL_SIZE);
    area.heartbeat.pending = 1;
    area.control.pending = 1;

    kesta_rt.area = &area;
    kesta_rt.options.watch_client = 1;
    kesta_rt.options.handle_control_msgs = 1;
    kesta_rt.client_pid = 0;
    kesta_rt.tick_count = 0;
    kesta_rt.heartbeat_deadline = 1 << 20;
    kesta_status.client_dead = 0;
    kesta_status.suspended = 0;
    kesta_status.quit_requested = 0;
    kesta_status.reread_app_info = 0;
    kesta_status.abort_requested = 0;
    kesta_status.suspend_network = 0;
    for (int tick = 0; tick < 10; ++tick) {
        timer_handler();
        if (tick == 4) {
            // A second message on each channel, the input read the other way round.
            memcpy(area.heartbeat.text, area.control.text, sizeof(area.heartbeat.text));
            area.heartbeat.pending = 1;
            area.control.pending = 1;
        }
    }
    if (area.heartbeat.pending || area.control.pending)
        abort();
    if (!is_flag(kesta_status.suspended) || !is_flag(kesta_status.quit_requested) ||
        !is_flag(kesta_status.abort_requested) || !is_flag(kesta_status.reread_app_info) ||
        !is_flag(kesta_status.suspend_network)) {
        abort();
    }
    kesta_rt.area = nullptr;
    return 0;
}
