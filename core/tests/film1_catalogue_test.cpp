// The catalogue entries of film, light_leak, film_burn, dust and alt_print, written out by hand:
// the interface reads these texts, so ids, keys, number forms, dice rules and member order must
// come out exactly.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/registry.hpp"
#include "core/schema.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using Case = test::CatalogueCase;

const Case kCases[] = {
    {"film", R"({"id":"film","version":1,"name":"flmName","hint":"flmHint","groups":[
{"id":"curve","label":"crvGroup","params":[
 {"id":"exposure","label":"crvExposure","hint":"crvExposureHint","kind":"slider","min":-3.0,"max":3.0,"step":0.1,"default":0.0,"unit":"stops","signed":true,"wrap":false},
 {"id":"contrast","label":"crvContrast","hint":"crvContrastHint","kind":"slider","min":50.0,"max":200.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"toe","label":"crvToe","hint":"crvToeHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"shoulder","label":"crvShoulder","hint":"crvShoulderHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":15.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"fade","label":"crvFade","hint":"crvFadeHint","kind":"slider","min":0.0,"max":20.0,"step":0.5,"default":0.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"grain","label":"grnGroup","params":[
 {"id":"size","label":"grnSize","hint":"grnSizeHint","kind":"slider","min":0.02,"max":0.3,"step":0.01,"default":0.05,"unit":"percent","signed":false,"wrap":false},
 {"id":"amount","label":"grnAmount","hint":"grnAmountHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":35.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"chroma","label":"grnChroma","hint":"grnChromaHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[
 {"id":"negative","label":"crvNegative","values":{"contrast":85,"exposure":0.5,"fade":0,"shoulder":70,"toe":60}},
 {"id":"slide","label":"crvSlide","values":{"contrast":135,"exposure":-0.3,"fade":0,"shoulder":5,"toe":25}},
 {"id":"cine","label":"crvCine","values":{"contrast":95,"exposure":0.3,"fade":2,"shoulder":80,"toe":70}},
 {"id":"push","label":"crvPush","values":{"contrast":120,"exposure":0,"fade":0,"shoulder":30,"toe":40}},
 {"id":"iso100","label":"grnIso100","values":{"amount":20,"chroma":20,"size":0.03}},
 {"id":"iso400","label":"grnIso400","values":{"amount":35,"chroma":30,"size":0.05}},
 {"id":"iso1600","label":"grnIso1600","values":{"amount":55,"chroma":40,"size":0.08}},
 {"id":"iso3200","label":"grnIso3200","values":{"amount":75,"chroma":50,"size":0.12}}]})"},

    {"light_leak", R"({"id":"light_leak","version":1,"name":"lekName","hint":"lekHint","groups":[
{"id":"shape","label":"lekShapeGroup","params":[
 {"id":"side","label":"lekSide","hint":"lekSideHint","kind":"select","options":[
   {"id":"left","label":"lekLeft"},{"id":"right","label":"lekRight"},{"id":"top","label":"lekTop"},
   {"id":"bottom","label":"lekBottom"},{"id":"both","label":"lekBoth"}],"default":"left"},
 {"id":"variant","label":"lekVariant","hint":"lekVariantHint","kind":"slider","min":1.0,"max":100.0,"step":1.0,"default":1.0,"unit":"none","signed":false,"wrap":false},
 {"id":"depth","label":"lekDepth","hint":"lekDepthHint","kind":"slider","min":5.0,"max":60.0,"step":1.0,"default":25.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"streaks","label":"lekStreaks","hint":"lekStreaksHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":40.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"light","label":"lekLightGroup","params":[
 {"id":"hue","label":"lekHue","kind":"hue","default":20.0,"chips":[
   {"label":"chipRed","hue":5.0},{"label":"chipOrange","hue":30.0},
   {"label":"chipYellow","hue":50.0},{"label":"chipMagenta","hue":330.0}]},
 {"id":"strength","label":"lekStrength","hint":"lekStrengthHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":60.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[],
"dice":[{"param":"side"},{"param":"variant","min":1.0,"max":100.0},{"param":"depth","min":12.0,"max":45.0},
 {"param":"streaks","min":0.0,"max":85.0},{"param":"hue","min":330.0,"max":55.0},{"param":"strength","min":35.0,"max":90.0}]})"},

    {"film_burn", R"({"id":"film_burn","version":1,"name":"brnName","hint":"brnHint","groups":[
{"id":"band","label":"brnBandGroup","params":[
 {"id":"side","label":"brnSide","hint":"brnSideHint","kind":"select","options":[
   {"id":"left","label":"brnLeft"},{"id":"right","label":"brnRight"},{"id":"top","label":"brnTop"},
   {"id":"bottom","label":"brnBottom"}],"default":"right"},
 {"id":"position","label":"brnPosition","hint":"brnPositionHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"width","label":"brnWidth","hint":"brnWidthHint","kind":"slider","min":1.0,"max":100.0,"step":1.0,"default":40.0,"unit":"percent","signed":false,"wrap":false}]},
{"id":"edge","label":"brnEdgeGroup","params":[
 {"id":"contrast","label":"brnContrast","hint":"brnContrastHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":50.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"ragged","label":"brnRagged","hint":"brnRaggedHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":50.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"variant","label":"brnVariant","hint":"brnVariantHint","kind":"slider","min":1.0,"max":100.0,"step":1.0,"default":1.0,"unit":"none","signed":false,"wrap":false},
 {"id":"hue","label":"brnHue","kind":"hue","default":40.0,"chips":[
   {"label":"chipRed","hue":5.0},{"label":"chipOrange","hue":40.0},
   {"label":"chipYellow","hue":55.0},{"label":"chipMagenta","hue":330.0}]}]}],
"presets":[],
"dice":[{"param":"side"},{"param":"position","min":0.0,"max":25.0},{"param":"width","min":8.0,"max":45.0},
 {"param":"contrast","min":30.0,"max":85.0},{"param":"ragged","min":20.0,"max":85.0},
 {"param":"variant","min":1.0,"max":100.0},{"param":"hue","min":15.0,"max":50.0}]})"},

    {"dust", R"({"id":"dust","version":1,"name":"dstName","hint":"dstHint","groups":[
{"id":"dust","label":"dstGroup","params":[
 {"id":"polarity","label":"dstPolarity","hint":"dstPolarityHint","kind":"select","options":[
   {"id":"white","label":"dstWhite"},{"id":"dark","label":"dstDark"}],"default":"white"},
 {"id":"dust","label":"dstDust","hint":"dstDustHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":40.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"scratches","label":"dstScratches","hint":"dstScratchesHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"hairs","label":"dstHairs","hint":"dstHairsHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":20.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"size","label":"dstSize","hint":"dstSizeHint","kind":"slider","min":50.0,"max":300.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"variant","label":"dstVariant","hint":"dstVariantHint","kind":"slider","min":1.0,"max":100.0,"step":1.0,"default":1.0,"unit":"none","signed":false,"wrap":false}]}],
"presets":[]})"},

    {"alt_print", R"({"id":"alt_print","version":1,"name":"altName","hint":"altHint","groups":[
{"id":"process","label":"altGroup","params":[
 {"id":"process","label":"altProcess","hint":"altProcessHint","kind":"select","options":[
   {"id":"cyanotype","label":"altCyanotype"},{"id":"platinum","label":"altPlatinum"},
   {"id":"van_dyke","label":"altVanDyke"},{"id":"salt","label":"altSalt"}],"default":"cyanotype"},
 {"id":"contrast","label":"altContrast","hint":"altContrastHint","kind":"slider","min":-100.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":true,"wrap":false},
 {"id":"exposure","label":"altExposure","hint":"altExposureHint","kind":"slider","min":-100.0,"max":100.0,"step":1.0,"default":0.0,"unit":"percent","signed":true,"wrap":false}]},
{"id":"paper","label":"altPaperGroup","params":[
 {"id":"texture","label":"altTexture","hint":"altTextureHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":35.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"mix","label":"altMix","hint":"altMixHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[]})"},
};

TEST(Film1Catalogue, EntriesAreExact) { test::expect_catalogue_entries(kCases); }

TEST(Film1Catalogue, RegistryOrder) {
  const auto reg = filter_registry();
  const auto pos = test::registry_pos;
  // Other filters join between these, so only the relative order is fixed here.
  EXPECT_LT(pos("duotone"), pos("film"));
  EXPECT_LT(pos("film"), pos("light_leak"));
  EXPECT_LT(pos("light_leak"), pos("film_burn"));
  EXPECT_LT(pos("film_burn"), pos("dust"));
  EXPECT_LT(pos("dust"), pos("alt_print"));
  EXPECT_LT(pos("alt_print"), std::ptrdiff_t(reg.size()));
}

}  // namespace
}  // namespace bw
