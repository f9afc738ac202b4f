/*
 * Repeats one composite image search, each round with the earlier finds blacked out, until nothing
 * matches, the attempts run out or the run flag drops. A find is used in two coordinate systems:
 * as a screen point for the duplicate check and the pointer, and as a capture-relative rectangle
 * that goes back into the matcher. A repeated find adds only another mask, while a new one also
 * moves the progress, the log and the pointer. Both lists are local to one run.
 */
#include "app/template_test.h"

#include <cstdlib>

#include <fmt/format.h>

#include "recognition/image_catalogue.h"

namespace korvane {

// Masks are relative to the capture, finds to the screen, so the region's corner is subtracted
// first. With the region at (100, 50), a find at (400, 300) becomes (300, 250) and masks (195,
// 190) to (405, 310). Nothing is clipped here, so a find near the region's corner gives negative
// edges.
MaskRect template_test_mask(platform::Point find, platform::Point region_origin) {
    const int x = find.x - region_origin.x;
    const int y = find.y - region_origin.y;
    return {static_cast<double>(x - kTemplateTestMaskHalfWidth),
            static_cast<double>(y - kTemplateTestMaskHalfHeight),
            static_cast<double>(x + kTemplateTestMaskHalfWidth),
            static_cast<double>(y + kTemplateTestMaskHalfHeight)};
}

bool is_duplicate_find(platform::Point find, const std::vector<platform::Point>& found) {
    for (const platform::Point& earlier : found) {
        if (std::abs(find.x - earlier.x) <= kTemplateTestDuplicateDistance &&
            std::abs(find.y - earlier.y) <= kTemplateTestDuplicateDistance) {
            return true;
        }
    }
    return false;
}

void run_template_test(const TemplateTestDeps& deps) {
    // An unset callback counts as a failed focus, since calling an empty std::function would
    // throw.
    if (!deps.check_and_focus_game || !deps.check_and_focus_game()) {
        deps.log.log("未能聚焦游戏窗口，测试结束。");
        return;
    }
    std::vector<platform::Point> found;
    std::vector<MaskRect> masks;
    // The new-car composite of the catalogue: card and tag, one fixed threshold for all three.
    const CatalogueSearch& search = catalogue_search(SearchId::new_car_composite);
    const SearchParams fixed = fixed_search_params<SearchId::new_car_composite>();
    const CompositeParams params{.main_threshold = fixed.threshold,
                                 .like_threshold = fixed.threshold,
                                 .final_threshold = fixed.threshold,
                                 .fast_mode = fixed.fast_mode};
    for (int i = 0; i < kTemplateTestAttempts; ++i) {
        if (!deps.is_running.running()) {
            return;
        }
        const OptRegion full = deps.regions.region(search.info->region);
        const MatchPosition pos = deps.matcher.find_image_with_element_multi(
            search.names[0], search.names[1], full, params, masks);
        if (!pos) {
            deps.log.log(fmt::format("第 {} 次查找：未找到新的目标，测试结束。", i + 1));
            break;
        }
        const platform::Point origin =
            full ? platform::Point{full->x, full->y} : platform::Point{0, 0};
        const bool duplicate = is_duplicate_find(*pos, found);
        // A duplicate is masked too: without a new mask the next round would search the same
        // picture with the same masks.
        masks.push_back(template_test_mask(*pos, origin));
        if (duplicate) {
            deps.log.log(fmt::format("F3 测试：识别到重复目标 ({}, {})，已扩大遮罩，继续查找。",
                                     pos->x, pos->y));
            continue;
        }
        found.push_back(*pos);
        const auto count = static_cast<std::int64_t>(found.size());
        deps.update_running_ui("F3测试找图", count, kTemplateTestProgressMax);
        deps.log.log(fmt::format("F3测试：找到第 {} 个目标 -> ({}, {})", count, pos->x, pos->y));
        deps.move_pointer(pos->x, pos->y);
        deps.clock.sleep(0.5);
    }
    deps.log.log(fmt::format("F3 测试完成，共找到 {} 个目标。", found.size()));
}

}  // namespace korvane
