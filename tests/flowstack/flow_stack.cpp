/*
 * Builds the bot's components over the caller's platform parts, hands the task flows one view of
 * them, and runs the start-up steps in order. Construction only wires references; the settings,
 * controls and regions get their working values in start_up, so call it before running a flow.
 */
#include "flowstack/flow_stack.h"

#include <sstream>

#include "testsupport/source_tree.h"

namespace korvane::testing {

// Members are built in the header's declaration order, whatever order this list has. The template
// store comes before the calibration, so it gets a callback through this instead of a scale list.
FlowStack::FlowStack(const FlowStackParts& parts)
    : clock(parts.clock),
      log(parts.log),
      trace(parts.trace),
      resources(parts.app_dir, source_resources()),
      settings(resources.user_config_file(), parts.log, parts.ui, controls),
      regions(parts.screen),
      // The full ladder is read only once the store builds its file cache, after start-up.
      templates(resources, parts.log, [this] { return calibration.get_scales_to_try(false); }),
      calibration(regions, templates, parts.clock, parts.log, calibration_view),
      input(parts.input, parts.clock, running, regions),
      matcher(regions, templates, calibration, parts.clock, parts.log, parts.trace, running),
      game_window(parts.windows, parts.clock, parts.log, regions, calibration),
      menu(matcher, input, parts.clock, parts.log, resources, regions, running, game_window),
      bot{.input = input,
          .matcher = matcher,
          .menu = menu,
          .regions = regions,
          .templates = templates,
          .calibration = calibration,
          .settings = settings,
          .controls = controls,
          .log = parts.log,
          .trace = parts.trace,
          .clock = parts.clock,
          .is_running = running,
          .counters = counters,
          .memory_car_page = memory_car_page,
          .update_running_ui = {}} {}

void FlowStack::start_up() {
    // Collects the extraction's console text and drops it on return.
    std::ostringstream console;
    resources.auto_extract_images(console);
    settings.load_config();
    // Must follow load_config, so that the controls start from the loaded settings.
    controls.set(settings.initial_control_values());
    regions.init_regions();
}

}  // namespace korvane::testing
