/*
 * Answers two lookups for the window: the Chinese name and directions of a screen, and the Chinese
 * sentence for what a reference image shows. Both walk a constant table from the top, compare keys
 * exactly and return the first match, so nothing has to be set up and no call order matters. A key
 * without a row gives an empty optional, which leaves the choice of a replacement text to the
 * caller. The returned views point at string literals, so they stay valid for the whole run.
 */
#include "recognition/image_catalogue_zh.h"

#include <array>
#include <utility>

namespace korvane {

namespace {

// Pairs a screen id with the text handed out for it. The id is only a search key and never reaches
// the caller, because the lookup returns just the `text` part.
struct ScreenLine {
    std::string_view id;
    ScreenTextZh text;
};

// The size is fixed at 38, one per row, so it has to be raised when a row is added; an extra row
// would not compile. A size larger than the number of rows would compile, but the leftover rows
// would have an empty id and empty texts, and a lookup of an empty id would then find one of them.
const std::array<ScreenLine, 38> kScreensZh = {{
    {"free_roam", {"自由漫游", "在开放世界中驾驶，没有打开任何菜单"}},
    {"main_menu", {"主菜单", "自由漫游时按 ESC 打开的主菜单，第一个标签页"}},
    {"main_menu_cars", {"主菜单·车辆与收藏", "主菜单的车辆与收藏标签页（按一次 PageDown）"}},
    {"main_menu_creative", {"主菜单·创意中心", "主菜单的创意中心标签页（按四次 PageDown）"}},
    {"creative_hub", {"创意中心", "创意中心的游玩赛事页面"}},
    {"blueprint_not_found", {"蓝图未找到", "用游戏找不到的分享代码搜索蓝图后的画面"}},
    {"event_info", {"赛事信息", "蓝图搜索结果，显示赛事信息"}},
    {"event_mode", {"赛事模式", "选车之前的赛事模式选择"}},
    {"race_car_list", {"赛事选车列表", "赛事选车的车辆列表，停在刷图车的品牌上"}},
    {"brand_list", {"品牌列表", "车辆品牌列表，未选中任何品牌"}},
    {"start_prompt", {"赛事开始提示", "开放世界中的赛事开始提示"}},
    {"start_prompt_white", {"赛事开始提示（浅色）", "赛事开始提示的浅色样式"}},
    {"drive_pause", {"比赛暂停菜单", "比赛中按 ESC 打开的菜单"}},
    {"results", {"比赛结果", "一场比赛结束后的结果画面"}},
    {"rating", {"赛事评价", "最后一场比赛后弹出的赛事评价窗口"}},
    {"collection_journal", {"收藏日志", "从主菜单打开的收藏日志"}},
    {"explorer", {"探索者页面", "收藏日志中的探索者页面"}},
    {"collection_list", {"车辆收藏列表", "车辆收藏的列表，停在消耗车的品牌上"}},
    {"purchase_options",
     {"购买选项", "在车辆收藏中对消耗车的卡片按空格后出现的购买选项，选中“试驾”"}},
    {"purchase_confirm", {"确认购买", "在购买选项中选择“购买车辆”后出现的确认窗口"}},
    {"purchase_done", {"购买完成", "买下一辆车后的提示"}},
    {"purchase_refused", {"购买被拒绝", "游戏拒绝购买的提示（在 CR 少于车价时确认购买）"}},
    {"buy_and_sell", {"购买新车与二手车", "从“购买新车与二手车”进入的画面"}},
    {"buy_and_sell_b", {"购买新车与二手车（第二配色）", "同一画面的第二种配色"}},
    {"vehicle_menu", {"车辆菜单", "车辆菜单，选中“设计与涂装”"}},
    {"vehicle_menu_paint", {"车辆菜单（下移一项）", "车辆菜单，选中项下移一项"}},
    {"vehicle_menu_tuning", {"车辆菜单·升级与调校", "车辆菜单，选中“升级与调校”"}},
    {"design_paint", {"设计与涂装", "设计与涂装，选中“选车”按钮"}},
    {"design_paint_top", {"设计与涂装（第一项）", "设计与涂装，选中第一项"}},
    {"design_car_list", {"选车列表", "“选车”的车辆列表，停在新消耗车所在的页面"}},
    {"paint_car", {"喷漆车辆", "上车后出现的喷漆车辆页面"}},
    {"upgrades_tuning", {"升级与调校", "升级与调校，选中第一项"}},
    {"upgrades_tuning_mastery", {"升级与调校·车辆专精", "升级与调校，选中“车辆专精”"}},
    {"car_mastery_spent", {"车辆专精（已加点）", "技能点已花完的车辆专精页面"}},
    {"skill_points_notice", {"技能点不足", "技能点不足的提示"}},
    {"vram_error", {"显存不足", "游戏的显存不足报错"}},
    {"car_action", {"车辆操作", "在我的车辆中选中一辆车后的操作（上车等）"}},
    {"popup", {"弹窗", "开放世界上方、点击即可继续的弹窗"}},
}};

// Here the length is taken from the rows, so adding an image needs no count. Keys are paths
// relative to the image folder: `restarta.png` and `obstacles/restarta.png` are two different
// images with texts of their own, so the folder part must stay in the key.
const std::pair<std::string_view, std::string_view> kImagesZh[] = {
    {"horizon6.png", "开放世界中的游戏标志"},
    {"collectionjournal.png", "游戏主菜单中的“收藏日志”入口：主菜单的定位锚点"},
    {"BNandUC.png", "车辆与收藏标签页中的“购买新车与二手车”入口"},
    {"eventlab.png", "按四次 PageDown 后菜单页上的创意中心入口"},
    {"playenent.png", "创意中心的“游玩赛事”按钮"},
    {"racenotfound.png", "游戏提示蓝图搜索没有结果"},
    {"VEI.png", "目标赛事的信息，搜索到蓝图时显示"},
    {"continue-b.png", "赛事模式选择中的“继续”提示"},
    {"skillcar.png", "车辆列表中刷图车的卡片"},
    {"liketag.png", "已收藏车辆卡片上的游戏收藏标记（一个小图标）"},
    {"skillcarbrand.png", "品牌列表中刷图车的品牌"},
    {"CCbrand.png", "品牌列表中消耗车的品牌"},
    {"start.png", "赛事开始提示"},
    {"startw.png", "赛事开始提示的浅色样式"},
    {"restarta.png", "比赛中按 ESC 打开的菜单里的“重新开始赛事”"},
    {"obstacles/restarta.png", "重新开始比赛的提示，恢复时点击跳过"},
    {"restart.png", "结果画面的“重新开始”提示；它出现表示本场比赛已结束"},
    {"continue-w.png", "结果画面的“继续”提示"},
    {"likeauthor.png", "赛事评价弹窗中的“喜欢”按钮"},
    {"dislikeauthor.png", "赛事评价弹窗中的“不喜欢”按钮"},
    {"masterexplorer.png", "收藏日志里的“探索者”入口"},
    {"carcollection.png", "“车辆收藏”入口"},
    {"consumablecar.png", "车辆收藏列表中消耗车的卡片"},
    {"purchasebuy.png", "购买选项中的“购买车辆”一项，未选中"},
    {"purchaseconfirm.png", "确认购买窗口的标题，不含下方的价格和 CR"},
    {"purchasedone.png", "购买成功后的提示"},
    {"purchasefailed.png", "游戏拒绝购买（CR 不足）的提示标题"},
    {"buyandsell-w.png", "从“购买新车与二手车”入口进入的画面"},
    {"buyandsell-b.png", "同一画面的第二种配色"},
    {"designpaint-w.png", "“设计与涂装”按钮，已选中"},
    {"designpaint-b.png", "“设计与涂装”按钮，未选中"},
    {"UandT-w.png", "车辆菜单中的“升级与调校”入口"},
    {"UandT-b.png", "车辆菜单中的“升级与调校”入口，已选中"},
    {"choosecar.png", "设计与涂装中的“选车”按钮，已选中"},
    {"choosecar-b.png", "设计与涂装中的“选车”按钮，未选中"},
    {"newCC.png", "车辆列表中消耗车的整张卡片"},
    {"newcartag.png", "新车卡片上的“全新”标签"},
    {"classB600.png", "显示 B 600 的性能等级徽章"},
    {"spraycar-w.png", "上车后出现的“喷漆车辆”页面"},
    {"clsldcnw.png", "“车辆专精”入口，未选中"},
    {"clsldcnb.png", "“车辆专精”入口，已选中"},
    {"EXPwU.png", "技能点已花完的车辆专精页面"},
    {"SPNE.png", "游戏提示技能点不足"},
    {"VRAMNE.png", "游戏的显存不足报错"},
    {"rc.png", "选中车辆后出现的“上车”按钮"},
    {"obstacles/exit-b.png", "弹窗的关闭按钮，恢复时点击关闭"},
};

}  // namespace

// A linear scan is enough for a table this short, and it lets the rows stay in reading order
// instead of sorted by id.
std::optional<ScreenTextZh> screen_text_zh(std::string_view screen_id) {
    for (const ScreenLine& line : kScreensZh) {
        if (line.id == screen_id) {
            return line.text;
        }
    }
    return std::nullopt;
}

// The comparison is case-sensitive and covers the whole key, so `start.png` does not find the row
// of `startw.png`, and `exit-b.png` without its folder finds nothing.
std::optional<std::string_view> image_shows_zh(std::string_view file) {
    for (const auto& [name, shows] : kImagesZh) {
        if (name == file) {
            return shows;
        }
    }
    return std::nullopt;
}

}  // namespace korvane
