// The catalogue entries of film_frame, pro_mist, bleach_bypass, cross_process, sabattier and
// aerochrome, written out by hand: the interface reads these texts, so ids, keys, number forms and
// member order must come out exactly.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/registry.hpp"
#include "core/schema.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using Case = test::CatalogueCase;

const Case kCases[] = {
    {"film_frame", R"({"id":"film_frame","version":1,"name":"ffrName","hint":"ffrHint","groups":[
{"id":"frame","label":"ffrGroup","params":[
 {"id":"style","label":"ffrStyle","hint":"ffrStyleHint","kind":"select","options":[
   {"id":"film35","label":"ffr35"},{"id":"medium","label":"ffrMedium"},{"id":"slide","label":"ffrSlide"}],"default":"film35"},
 {"id":"exposed","label":"ffrExposed","hint":"ffrExposedHint","kind":"checkbox","default":false,
  "visible_if":{"param":"style","equals":"film35"}},
 {"id":"holes","label":"ffrHoles","hint":"ffrHolesHint","kind":"select","options":[
   {"id":"black","label":"ffrHolesBlack"},{"id":"white","label":"ffrHolesWhite"}],"default":"black",
  "visible_if":{"param":"style","equals":"film35"}},
 {"id":"border","label":"ffrBorder","hint":"ffrBorderHint","kind":"slider","min":5.0,"max":25.0,"step":1.0,"default":14.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"text","label":"ffrText","hint":"ffrTextHint","kind":"select","options":[
   {"id":"color","label":"ffrTextColor"},{"id":"pan","label":"ffrTextPan"},
   {"id":"safety","label":"ffrTextSafety"},{"id":"none","label":"ffrTextNone"}],"default":"color"},
 {"id":"number","label":"ffrNumber","hint":"ffrNumberHint","kind":"slider","min":0.0,"max":99.0,"step":1.0,"default":12.0,"unit":"none","signed":false,"wrap":false}]}],
"presets":[]})"},

    {"pro_mist", R"({"id":"pro_mist","version":1,"name":"pmsName","hint":"pmsHint","groups":[
{"id":"mist","label":"pmsGroup","params":[
 {"id":"style","label":"pmsStyle","hint":"pmsStyleHint","kind":"select","options":[
   {"id":"black","label":"pmsBlack"},{"id":"white","label":"pmsWhite"}],"default":"black"},
 {"id":"density","label":"pmsDensity","hint":"pmsDensityHint","kind":"slider","min":0.0,"max":100.0,"step":0.5,"default":50.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"radius","label":"pmsRadius","hint":"pmsRadiusHint","kind":"slider","min":0.5,"max":6.0,"step":0.1,"default":2.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"headroom","label":"pmsHeadroom","hint":"pmsHeadroomHint","kind":"slider","min":0.0,"max":4.0,"step":0.1,"default":2.0,"unit":"stops","signed":false,"wrap":false}]}],
"presets":[
 {"id":"grade8","label":"pmsGrade8","values":{"density":12.5}},
 {"id":"grade4","label":"pmsGrade4","values":{"density":25.0}},
 {"id":"grade2","label":"pmsGrade2","values":{"density":50.0}},
 {"id":"grade1","label":"pmsGrade1","values":{"density":100.0}}]})"},

    {"bleach_bypass",
     R"({"id":"bleach_bypass","version":2,"name":"bbName","hint":"bbHint","groups":[
{"id":"bleach","label":"bbGroup","params":[
 {"id":"silver","label":"bbSilver","hint":"bbSilverHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":70.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"color","label":"bbColor","hint":"bbColorHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":45.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"exposure","label":"bbExposure","hint":"bbExposureHint","kind":"slider","min":-2.0,"max":2.0,"step":0.1,"default":0.0,"unit":"stops","signed":true,"wrap":false}]}],
"presets":[]})"},

    {"cross_process",
     R"({"id":"cross_process","version":1,"name":"xprName","hint":"xprHint","groups":[
{"id":"process","label":"xprGroup","params":[
 {"id":"process","label":"xprProcess","hint":"xprProcessHint","kind":"select","options":[
   {"id":"slide_c41","label":"xprSlideC41"},{"id":"negative_e6","label":"xprNegativeE6"}],"default":"slide_c41"},
 {"id":"strength","label":"xprStrength","hint":"xprStrengthHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":70.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"contrast","label":"xprContrast","hint":"xprContrastHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":50.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[]})"},

    {"sabattier", R"({"id":"sabattier","version":1,"name":"sabName","hint":"sabHint","groups":[
{"id":"flash","label":"sabGroup","params":[
 {"id":"threshold","label":"sabThreshold","hint":"sabThresholdHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":55.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"reversal","label":"sabReversal","hint":"sabReversalHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":70.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"mode","label":"sabMode","hint":"sabModeHint","kind":"select","options":[
   {"id":"luma","label":"sabModeLuma"},{"id":"channels","label":"sabModeChannels"}],"default":"luma"},
 {"id":"lines","label":"sabLines","hint":"sabLinesHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":40.0,"unit":"percent","signed":false,"wrap":false}]}],
"presets":[]})"},

    {"aerochrome", R"({"id":"aerochrome","version":1,"name":"aerName","hint":"aerHint","groups":[
{"id":"infrared","label":"aerGroup","params":[
 {"id":"wood","label":"aerWood","hint":"aerWoodHint","kind":"slider","min":0.0,"max":200.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"ir_red","label":"aerIrRed","hint":"aerIrRedHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":30.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"sky","label":"aerSky","hint":"aerSkyHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":80.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"strength","label":"aerStrength","hint":"aerStrengthHint","kind":"slider","min":0.0,"max":100.0,"step":1.0,"default":100.0,"unit":"percent","signed":false,"wrap":false},
 {"id":"mono","label":"aerMono","hint":"aerMonoHint","kind":"checkbox","default":false}]}],
"presets":[]})"},
};

TEST(Film2Catalogue, EntriesAreExact) { test::expect_catalogue_entries(kCases); }

TEST(Film2Catalogue, RegistryOrder) {
  const auto reg = filter_registry();
  const auto pos = test::registry_pos;
  // Other filters join between these, so only the relative order is fixed here.
  const char* order[] = {"film_burn",     "film_frame", "pro_mist",   "dust",     "bleach_bypass",
                         "cross_process", "sabattier",  "aerochrome", "alt_print"};
  for (size_t i = 1; i < std::size(order); ++i) {
    EXPECT_LT(pos(order[i - 1]), pos(order[i])) << order[i];
  }
  EXPECT_LT(pos("alt_print"), std::ptrdiff_t(reg.size()));
}

}  // namespace
}  // namespace bw
