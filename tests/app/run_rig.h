#pragma once

// Run control over recording stand-ins, in virtual time, for the suites that drive whole runs
// with stand-in task flows: settings from an empty file, one ticked-off race task per loop.

#include <gtest/gtest.h>

#include "app/run_control.h"
#include "app_fakes.h"
#include "platform/recording/recording_platform.h"
#include "testsupport/temp_dir.h"

namespace korvane::app_test {

struct RunRig {
    RunRig() : settings(dir / "config.json", log, ui, controls) {
        settings.load_config();
        ControlValues v;
        v.entry_race = "3";
        v.entry_car = "1";
        v.entry_cj = "1";
        v.entry_global_loop = "1";
        v.var_chk1 = false;  // the run ends after the race task
        controls.set(v);
    }

    // Races one every `seconds` on the run's clock until `target` or the run stops.
    bool race_every(double seconds, int target) {
        while (run.counters.done(TaskKind::race) < target) {
            run.guarded_clock().sleep(seconds);
            if (!run.is_running.running()) {
                return false;
            }
            run.counters.count(TaskKind::race);
        }
        return true;
    }

    testing::TempDir dir;
    VirtualClock clock;
    RecordingLog log;
    RecordingUi ui;
    SharedControlValues controls;
    platform::recording::RecordingHotkeys hotkeys;
    Settings settings;
    RunControl run{clock, ui, log, controls, settings, hotkeys};
};

}  // namespace korvane::app_test
