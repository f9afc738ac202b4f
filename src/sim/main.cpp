// korvane-sim: tools of the simulated game.
//
//   korvane-sim export-templates DIR          write the factory reference images into DIR
//   korvane-sim render TEMPLATE OUT.png       write the screen that shows a reference image
//   korvane-sim check-scenario FILE           read a scenario file and print it with defaults

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "sim/factory_templates.h"
#include "sim/layout.h"
#include "sim/renderer.h"
#include "sim/scenario.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: korvane-sim export-templates DIR\n"
                 "       korvane-sim render TEMPLATE OUT.png\n"
                 "       korvane-sim check-scenario FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korvane::sim;
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    if (command == "export-templates" && argc == 3) {
        std::string error;
        if (!export_templates(argv[2], &error)) {
            std::fprintf(stderr, "export failed: %s\n", error.c_str());
            return 1;
        }
        std::printf("wrote %zu images to %s\n", factory_template_names().size(), argv[2]);
        return 0;
    }
    if (command == "render" && argc == 4) {
        auto state = showcase_state(argv[2]);
        if (!state) {
            std::fprintf(stderr, "no screen shows %s\n", argv[2]);
            return 1;
        }
        cv::Mat img = render_screen(*state, layout_screen(*state));
        if (!cv::imwrite(argv[3], img)) {
            std::fprintf(stderr, "cannot write %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (command == "check-scenario" && argc == 3) {
        std::string error;
        auto scenario = load_scenario(argv[2], &error);
        if (!scenario) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", scenario_to_json(*scenario).c_str());
        return 0;
    }
    return usage();
}
