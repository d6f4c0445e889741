// The catalogue entries of the tone and colour filters, written out by hand: the interface reads
// these texts, so ids, keys, number forms and member order must come out exactly.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/registry.hpp"
#include "core/schema.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using Case = test::CatalogueCase;

const Case kCases[] = {
    {"basic", R"({"id":"basic","version":1,"name":"basName","hint":"basHint","groups":[
{"id":"light","label":"basGroupLight","params":[
 {"id":"exposure","label":"basExposure","hint":"basExposureHint","kind":"slider","min":-3.0,"max":3.0,"step":0.05,"default":0.0,"unit":"stops","signed":true,"wrap":false},
 {"id":"contrast","label":"basContrast","hint":"basContrastHint","kind":"slider","min":-100.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":true,"wrap":false}]},
{"id":"color","label":"basGroupColor","params":[
 {"id":"hue","label":"basHue","hint":"basHueHint","kind":"slider","min":-180.0,"max":180.0,"step":1.0,"default":0.0,"unit":"degrees","signed":true,"wrap":false},
 {"id":"saturation","label":"basSaturation","hint":"basSaturationHint","kind":"slider","min":-100.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":true,"wrap":false}]}],
"presets":[]})"},

    {"auto_levels", R"({"id":"auto_levels","version":1,"name":"autName","hint":"autHint","groups":[
{"id":"balance","label":"autBalanceGroup","params":[
 {"id":"balance","label":"autBalance","hint":"autBalanceHint","kind":"select","options":[
   {"id":"neutral","label":"autNeutral"},{"id":"gray_world","label":"autGrayWorld"},
   {"id":"bright","label":"autBright"},{"id":"off","label":"autOff"}],"default":"neutral"},
 {"id":"balance_strength","label":"autStrength","hint":"autBalanceStrengthHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"levels","label":"autLevelsGroup","params":[
 {"id":"levels","label":"autLevels","hint":"autLevelsHint","kind":"select","options":[
   {"id":"luma","label":"autLuma"},{"id":"channels","label":"autChannels"},{"id":"off","label":"autOff"}],"default":"luma"},
 {"id":"clip","label":"autClip","hint":"autClipHint","kind":"slider","min":0.0,"max":2.0,"step":0.05,"default":0.1,"unit":"percent","signed":false,"wrap":false},
 {"id":"levels_strength","label":"autStrength","hint":"autLevelsStrengthHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[]})"},

    {"bw_mixer", R"({"id":"bw_mixer","version":1,"name":"bwName","hint":"bwHint","groups":[
{"id":"weights","label":"bwGroupWeights","params":[
 {"id":"wr","label":"bwRed","kind":"slider","min":-200.0,"max":200.0,"step":1.0,"default":21.0,"unit":"percent","signed":true,"wrap":false},
 {"id":"wg","label":"bwGreen","kind":"slider","min":-200.0,"max":200.0,"step":1.0,"default":72.0,"unit":"percent","signed":true,"wrap":false},
 {"id":"wb","label":"bwBlue","kind":"slider","min":-200.0,"max":200.0,"step":1.0,"default":7.0,"unit":"percent","signed":true,"wrap":false},
 {"id":"normalize","label":"bwNormalize","hint":"bwNormalizeHint","kind":"checkbox","default":true},
 {"id":"k","label":"bwConstant","hint":"bwConstantHint","kind":"slider","min":-100.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":true,"wrap":false}]},
{"id":"tint","label":"bwGroupTint","params":[
 {"id":"tint_on","label":"bwTintOn","hint":"bwTintOnHint","kind":"checkbox","default":false},
 {"id":"tint_hue","label":"bwTintHue","kind":"hue","default":40.0,"chips":[
   {"label":"chipSepia","hue":40.0},{"label":"chipGold","hue":70.0},
   {"label":"chipCyanotype","hue":215.0},{"label":"chipSelenium","hue":320.0}],
  "visible_if":{"param":"tint_on","equals":true}},
 {"id":"tint_sat","label":"bwTintSat","hint":"bwTintSatHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":20.0,"unit":"percent","signed":false,"wrap":false,
  "visible_if":{"param":"tint_on","equals":true}}]}],
"presets":[
 {"id":"luma709","label":"presetLuma709","values":{"wb":7,"wg":72,"wr":21}},
 {"id":"luma601","label":"presetLuma601","values":{"wb":11,"wg":59,"wr":30}},
 {"id":"average","label":"presetAverage","values":{"wb":34,"wg":33,"wr":33}},
 {"id":"red","label":"presetRed","values":{"wb":0,"wg":0,"wr":100}},
 {"id":"green","label":"presetGreen","values":{"wb":0,"wg":100,"wr":0}},
 {"id":"blue","label":"presetBlue","values":{"wb":100,"wg":0,"wr":0}},
 {"id":"orange","label":"presetOrange","values":{"wb":0,"wg":40,"wr":60}},
 {"id":"yellow","label":"presetYellow","values":{"wb":0,"wg":60,"wr":40}}]})"},

    {"color_splash",
     R"({"id":"color_splash","version":1,"name":"splashName","hint":"splashHint","groups":[
{"id":"target","label":"splashGroupTarget","params":[
 {"id":"hue","label":"splashHue","hint":"splashHueHint","kind":"hue","default":0.0,"chips":[
   {"label":"chipRed","hue":0.0},{"label":"chipYellow","hue":60.0},{"label":"chipGreen","hue":120.0},
   {"label":"chipCyan","hue":180.0},{"label":"chipBlue","hue":240.0},{"label":"chipMagenta","hue":300.0}]},
 {"id":"tolerance","label":"splashTolerance","hint":"splashToleranceHint","kind":"slider","min":0.0,"max":90.0,"step":1.0,"default":20.0,"unit":"degrees","signed":false,"wrap":false},
 {"id":"feather","label":"splashFeather","hint":"splashFeatherHint","kind":"slider","min":0.0,"max":90.0,"step":1.0,"default":20.0,"unit":"degrees","signed":false,"wrap":false},
 {"id":"min_chroma","label":"splashMinChroma","hint":"splashMinChromaHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":12.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"output","label":"splashGroupOutput","params":[
 {"id":"amount","label":"splashAmount","hint":"splashAmountHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"invert","label":"splashInvert","hint":"splashInvertHint","kind":"checkbox","default":false},
 {"id":"view","label":"splashView","hint":"splashViewHint","kind":"select","options":[
   {"id":"image","label":"splashViewImage"},{"id":"mask","label":"splashViewMask"}],"default":"image"}]}],
"presets":[]})"},

    {"split_tone", R"({"id":"split_tone","version":1,"name":"splName","hint":"splHint","groups":[
{"id":"shadows","label":"splShadows","params":[
 {"id":"shadow_hue","label":"splHue","kind":"hue","default":200.0,"chips":[
   {"label":"chipTeal","hue":200.0},{"label":"chipBlue","hue":240.0},
   {"label":"chipGreen","hue":150.0},{"label":"chipPurple","hue":300.0}]},
 {"id":"shadow_sat","label":"splSat","hint":"splSatHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"lights","label":"splLights","params":[
 {"id":"light_hue","label":"splHue","kind":"hue","default":55.0,"chips":[
   {"label":"chipOrange","hue":55.0},{"label":"chipGold","hue":80.0},
   {"label":"chipPeach","hue":35.0},{"label":"chipRose","hue":0.0}]},
 {"id":"light_sat","label":"splSat","hint":"splSatHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"balance","label":"splBalanceGroup","params":[
 {"id":"balance","label":"splBalance","hint":"splBalanceHint","kind":"slider","min":-100.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":true,"wrap":false}]}],
"presets":[
 {"id":"teal_orange","label":"splPresetTealOrange","values":{"balance":0,"light_hue":55,"light_sat":40,"shadow_hue":200,"shadow_sat":45}},
 {"id":"vintage","label":"splPresetVintage","values":{"balance":10,"light_hue":80,"light_sat":30,"shadow_hue":150,"shadow_sat":20}},
 {"id":"cold_warm","label":"splPresetColdWarm","values":{"balance":0,"light_hue":45,"light_sat":35,"shadow_hue":240,"shadow_sat":35}},
 {"id":"dusk","label":"splPresetDusk","values":{"balance":-10,"light_hue":40,"light_sat":40,"shadow_hue":300,"shadow_sat":30}}]})"},

    {"duotone", R"({"id":"duotone","version":1,"name":"duoName","hint":"duoHint","groups":[
{"id":"ink","label":"duoInk","params":[
 {"id":"ink_hue","label":"duoHue","kind":"hue","default":265.0,"chips":[
   {"label":"chipBlue","hue":265.0},{"label":"chipPurple","hue":310.0},
   {"label":"chipRed","hue":25.0},{"label":"chipSepia","hue":50.0}]},
 {"id":"ink_sat","label":"duoSat","hint":"duoSatHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":60.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"ink_depth","label":"duoDepth","hint":"duoDepthHint","kind":"slider","min":0.0,"max":60.0,"step":1.0,"default":22.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"paper","label":"duoPaper","params":[
 {"id":"paper_hue","label":"duoHue","kind":"hue","default":95.0,"chips":[
   {"label":"chipYellow","hue":95.0},{"label":"chipPeach","hue":60.0},
   {"label":"chipMint","hue":165.0},{"label":"chipRose","hue":0.0}]},
 {"id":"paper_sat","label":"duoSat","hint":"duoSatHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":50.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"paper_light","label":"duoLight","hint":"duoLightHint","kind":"slider","min":60.0,"max":100.0,"step":1.0,"default":94.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"mix","label":"duoMixGroup","params":[
 {"id":"mix","label":"duoMix","hint":"duoMixHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[
 {"id":"blue_yellow","label":"duoPresetBlueYellow","values":{"ink_depth":22,"ink_hue":265,"ink_sat":60,"paper_hue":95,"paper_light":94,"paper_sat":50}},
 {"id":"purple_mint","label":"duoPresetPurpleMint","values":{"ink_depth":22,"ink_hue":310,"ink_sat":55,"paper_hue":165,"paper_light":92,"paper_sat":35}},
 {"id":"sea","label":"duoPresetSea","values":{"ink_depth":18,"ink_hue":250,"ink_sat":55,"paper_hue":195,"paper_light":92,"paper_sat":30}},
 {"id":"sepia","label":"duoPresetSepia","values":{"ink_depth":12,"ink_hue":50,"ink_sat":30,"paper_hue":75,"paper_light":95,"paper_sat":18}}]})"},
};

TEST(ToneSchemas, CatalogueEntriesAreExact) { test::expect_catalogue_entries(kCases); }

TEST(ToneSchemas, RegistryOrder) {
  const auto reg = filter_registry();
  const auto pos = test::registry_pos;
  EXPECT_EQ(pos("basic"), 0);
  EXPECT_EQ(pos("auto_levels"), 1);
  // Others join between these, so only their order is fixed here.
  EXPECT_LT(pos("auto_levels"), pos("bw_mixer"));
  EXPECT_LT(pos("bw_mixer"), pos("color_splash"));
  EXPECT_LT(pos("color_splash"), pos("split_tone"));
  EXPECT_LT(pos("split_tone"), pos("duotone"));
  EXPECT_LT(pos("duotone"), std::ptrdiff_t(reg.size()));
}

}  // namespace
}  // namespace bw
