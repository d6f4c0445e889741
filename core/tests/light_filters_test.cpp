// What the five light and optics filters share: catalogue entries, registry places, no-op
// parameters and tiny pictures.

#include <gtest/gtest.h>

#include <string>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::render_whole;
using test::same_bytes;
using test::textured;

const std::string kSources = R"({"id":"sources","label":"lgtGroup","params":[
{"id":"threshold","label":"lgtThreshold","hint":"lgtThresholdHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":80.0,"unit":"percent","signed":false,"wrap":false},
{"id":"headroom","label":"lgtHeadroom","hint":"lgtHeadroomHint","kind":"slider","min":0.0,"max":10.0,"step":0.1,"default":6.0,"unit":"stops","signed":false,"wrap":false},
{"id":"auto_headroom","label":"lgtAuto","hint":"lgtAutoHint","kind":"checkbox","default":true},
{"id":"size","label":"lgtSize","hint":"lgtSizeHint","kind":"slider","min":0.2,"max":10.0,"step":0.1,"default":2.0,"unit":"percent","signed":false,"wrap":false}]})";

TEST(LightFilters, CatalogueEntries) {
  struct Case {
    const char* id;
    std::string json;
  } cases[] = {
      {"anamorphic",
       R"({"id":"anamorphic","version":2,"name":"anaName","hint":"anaHint","groups":[)" + kSources +
           R"(,{"id":"streak","label":"anaGroupStreak","params":[
{"id":"length","label":"anaLength","hint":"anaLengthHint","kind":"slider","min":1.0,"max":100.0,"step":1.0,"default":15.0,"unit":"percent","signed":false,"wrap":false},
{"id":"thickness","label":"anaThickness","hint":"anaThicknessHint","kind":"slider","min":0.05,"max":1.0,"step":0.05,"default":0.15,"unit":"percent","signed":false,"wrap":false},
{"id":"core","label":"anaCore","hint":"anaCoreHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":65.0,"unit":"percent","signed":false,"wrap":false},
{"id":"glow","label":"anaGlow","hint":"anaGlowHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false},
{"id":"strength","label":"anaStrength","hint":"anaStrengthHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false},
{"id":"hue","label":"anaHue","hint":"anaHueHint","kind":"hue","default":228.0,"chips":[
 {"label":"anaChipBlue","hue":228.0},{"label":"anaChipCyan","hue":190.0},
 {"label":"anaChipViolet","hue":260.0},{"label":"anaChipAmber","hue":35.0}]},
{"id":"saturation","label":"anaSat","hint":"anaSatHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":95.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[]})"},
      {"diffraction",
       R"({"id":"diffraction","version":1,"name":"difName","hint":"difHint","groups":[)" +
           kSources + R"(,{"id":"rays","label":"difGroup","params":[
{"id":"count","label":"difCount","hint":"difCountHint","kind":"select","options":[
 {"id":"4","label":"difCount4"},{"id":"6","label":"difCount6"},{"id":"8","label":"difCount8"}],"default":"6"},
{"id":"rotation","label":"difRotation","hint":"difRotationHint","kind":"slider","min":0.0,"max":180.0,"step":1.0,"default":15.0,"unit":"degrees","signed":false,"wrap":true},
{"id":"length","label":"difLength","hint":"difLengthHint","kind":"slider","min":1.0,"max":50.0,"step":1.0,"default":8.0,"unit":"percent","signed":false,"wrap":false},
{"id":"thickness","label":"difThickness","hint":"difThicknessHint","kind":"slider","min":0.05,"max":0.5,"step":0.05,"default":0.1,"unit":"percent","signed":false,"wrap":false},
{"id":"strength","label":"difStrength","hint":"difStrengthHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false},
{"id":"dispersion","label":"difDispersion","hint":"difDispersionHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[]})"},
      {"lens_flare",
       R"({"id":"lens_flare","version":1,"name":"flrName","hint":"flrHint","groups":[)" + kSources +
           R"(,{"id":"flare","label":"flrGroup","params":[
{"id":"lights","label":"flrLights","hint":"flrLightsHint","kind":"slider","min":1.0,"max":5.0,"step":1.0,"default":1.0,"unit":"none","signed":false,"wrap":false},
{"id":"strength","label":"flrStrength","hint":"flrStrengthHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":50.0,"unit":"percent","signed":false,"wrap":false},
{"id":"ghost_size","label":"flrSize","hint":"flrSizeHint","kind":"slider","min":25.0,"max":300.0,"step":5.0,"default":100.0,"unit":"percent","signed":false,"wrap":false},
{"id":"blades","label":"flrBlades","hint":"flrBladesHint","kind":"select","options":[
 {"id":"round","label":"flrBladesRound"},{"id":"5","label":"flrBlades5"},{"id":"6","label":"flrBlades6"},
 {"id":"7","label":"flrBlades7"},{"id":"8","label":"flrBlades8"}],"default":"6"},
{"id":"dispersion","label":"flrDispersion","hint":"flrDispersionHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":40.0,"unit":"percent","signed":false,"wrap":false},
{"id":"ring","label":"flrRing","hint":"flrRingHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":false,"wrap":false},
{"id":"glow","label":"flrGlow","hint":"flrGlowHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":25.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[]})"},
      {"vignette", R"({"id":"vignette","version":1,"name":"vigName","hint":"vigHint","groups":[
{"id":"vignette","label":"vigGroup","params":[
{"id":"amount","label":"vigAmount","hint":"vigAmountHint","kind":"slider","min":-2.0,"max":4.0,"step":0.1,"default":1.0,"unit":"stops","signed":true,"wrap":false},
{"id":"shape","label":"vigShape","hint":"vigShapeHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":false,"wrap":false},
{"id":"oval","label":"vigOval","hint":"vigOvalHint","kind":"checkbox","default":false}]}],
"presets":[]})"},
      {"tilt_shift", R"({"id":"tilt_shift","version":1,"name":"tsName","hint":"tsHint","groups":[
{"id":"focus","label":"tsGroup","params":[
{"id":"position","label":"tsPosition","hint":"tsPositionHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":55.0,"unit":"percent","signed":false,"wrap":false},
{"id":"angle","label":"tsAngle","hint":"tsAngleHint","kind":"slider","min":-90.0,"max":90.0,"step":1.0,"default":0.0,"unit":"degrees","signed":true,"wrap":false},
{"id":"band","label":"tsBand","hint":"tsBandHint","kind":"slider","min":0.0,"max":60.0,"step":1.0,"default":10.0,"unit":"percent","signed":false,"wrap":false},
{"id":"transition","label":"tsTransition","hint":"tsTransitionHint","kind":"slider","min":1.0,"max":60.0,"step":1.0,"default":20.0,"unit":"percent","signed":false,"wrap":false},
{"id":"blur","label":"tsBlur","hint":"tsBlurHint","kind":"slider","min":0.0,"max":3.0,"step":0.1,"default":1.0,"unit":"percent","signed":false,"wrap":false},
{"id":"saturation","label":"tsSaturation","hint":"tsSaturationHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":20.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[]})"},
  };
  for (const auto& c : cases) test::expect_catalogue_entry(c.id, c.json);
}

TEST(LightFilters, RegistryPositions) {
  const auto reg = filter_registry();
  const std::pair<size_t, const char*> places[] = {{13, "anamorphic"},
                                                   {25, "diffraction"},
                                                   {26, "lens_flare"},
                                                   {27, "vignette"},
                                                   {28, "tilt_shift"}};
  // Other subsystems' filters fill the places between; only the order among ours is fixed here
  // until the registry is complete.
  size_t last = 0;
  for (const auto& [pos, id] : places) {
    size_t at = reg.size();
    for (size_t i = 0; i < reg.size(); ++i) {
      if (reg[i]->id() == id) at = i;
    }
    ASSERT_LT(at, reg.size()) << id;
    if (reg.size() == 43) {
      EXPECT_EQ(at, pos) << id;
    }
    EXPECT_GE(at, last) << id;
    last = at;
  }
  EXPECT_EQ(reg[13]->id(), "anamorphic");
}

// Parameters that make each filter a no-op copy the picture, ask for no analysis and need no
// margin.
TEST(LightFilters, NoOpParametersCopyThePicture) {
  struct Case {
    const char* id;
    ParamMap params;
  } cases[] = {
      {"anamorphic", {{"strength", 0}}},
      {"diffraction", {{"strength", 0}}},
      {"lens_flare", {{"strength", 0}, {"glow", 0}, {"ring", 0}}},
      {"vignette", {{"amount", 0}, {"shape", 70}, {"oval", true}}},
      // 0.1 % of a 60-pixel frame is a sigma under half a pixel.
      {"tilt_shift", {{"blur", 0.1}, {"saturation", 0}}},
  };
  const Image src = textured(60, 40);
  for (const auto& c : cases) {
    auto op = build(c.id, c.params);
    EXPECT_FALSE(op->needs_analysis()) << c.id;
    EXPECT_EQ(op->margin(60.0f), 0u) << c.id;
    EXPECT_EQ(op->margin_xy(60.0f), std::make_pair(0u, 0u)) << c.id;
    const RectF r{3, 4, 10, 12};
    EXPECT_EQ(op->expand_rect(r, 60.0f, 60.0f, 40.0f), r) << c.id;
    EXPECT_TRUE(same_bytes(render_whole(*op, src), src)) << c.id;
  }
}

// Defaults on a 1 x 1 picture: the light filters find no compact light in it, the vignette's one
// pixel sits at the frame centre, and the tilt-shift blur is too small for one pixel.
TEST(LightFilters, OnePixelPictures) {
  for (const char* id : {"anamorphic", "diffraction", "lens_flare", "vignette"}) {
    for (uint8_t v : {uint8_t(0), uint8_t(128), uint8_t(255)}) {
      const Image src = test::solid(1, 1, v, uint8_t(255 - v), v);
      auto op = build(id, ParamMap::object());
      if (op->needs_analysis()) {
        ASSERT_TRUE(op->analyze(src).has_value());
      }
      EXPECT_TRUE(same_bytes(render_whole(*op, src), src)) << id << " " << int(v);
    }
  }
  // Tilt-shift keeps only its saturation boost.
  const Image grey = test::solid(1, 1, 90, 90, 90);
  EXPECT_TRUE(same_bytes(render_whole(*build("tilt_shift", ParamMap::object()), grey), grey));
}

}  // namespace
}  // namespace bw
