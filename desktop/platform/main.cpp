// brindlewick: the photo-filter program's window.

#include "desktop/platform/run.hpp"

int main(int argc, char** argv) { bw::gui::run(argc, argv); }
