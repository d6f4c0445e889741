#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace bw {

// Failures of the photo-file layer; the display text reaches the user unchanged.
struct FormatsError {
  enum class Kind : uint8_t {
    NotJpeg,
    Unsupported,
    Heic,
    HeicFailed,
    Image,
    JpegEncoding,
    Io,
    Core,
    Metadata,
    Resize,
  };

  Kind kind = Kind::Unsupported;
  std::string text;  // the payload's own text (all kinds but Heic and Core)
  CoreError core;    // the payload of Core

  static FormatsError not_jpeg(std::string t) { return {Kind::NotJpeg, std::move(t), {}}; }
  static FormatsError unsupported(std::string t) { return {Kind::Unsupported, std::move(t), {}}; }
  static FormatsError heic() { return {Kind::Heic, {}, {}}; }
  // libheif's failure, or a HEIF file refused before it decodes: the whole text, shown as it
  // stands (it begins with "heic-no-codec" or "heic-failed", which the interface tells apart).
  static FormatsError heic_failed(std::string t) { return {Kind::HeicFailed, std::move(t), {}}; }
  static FormatsError image(std::string t) { return {Kind::Image, std::move(t), {}}; }
  static FormatsError jpeg_encoding(std::string t) {
    return {Kind::JpegEncoding, std::move(t), {}};
  }
  static FormatsError io(std::string t) { return {Kind::Io, std::move(t), {}}; }
  static FormatsError from_core(CoreError e) { return {Kind::Core, {}, std::move(e)}; }
  static FormatsError metadata(std::string t) { return {Kind::Metadata, std::move(t), {}}; }
  static FormatsError resize(std::string t) { return {Kind::Resize, std::move(t), {}}; }

  std::string message() const;
  bool operator==(const FormatsError&) const = default;
};

}  // namespace bw
