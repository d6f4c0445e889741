/*
 * Builds a FormatsError's display text: most kinds put a fixed label before their text payload,
 * HeicFailed shows its text unchanged, Heic has fixed text, and Core uses the wrapped error's own
 * message.
 */
#include "formats/error.hpp"

namespace bw {

std::string FormatsError::message() const {
  switch (kind) {
    case Kind::NotJpeg:
      return "not a JPEG file: " + text;
    case Kind::Unsupported:
      return "unsupported format: " + text;
    case Kind::Heic:
      return "HEIC is decoded by the system, not by this build";
    case Kind::HeicFailed:
      return text;
    case Kind::Image:
      return "image error: " + text;
    case Kind::JpegEncoding:
      return "jpeg encoding error: " + text;
    case Kind::Io:
      return "io error: " + text;
    case Kind::Core:
      return core.message();
    case Kind::Metadata:
      return "metadata error: " + text;
    case Kind::Resize:
      return "resize error: " + text;
  }
  // Reached only if kind holds a value outside the enum, giving empty text.
  return {};
}

}  // namespace bw
