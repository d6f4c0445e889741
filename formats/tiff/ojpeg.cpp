// Old-style JPEG TIFFs whose one strip is a whole JPEG stream, JPEGInterchangeFormat pointing at
// it (as most writers of such files did). libtiff's codec decodes a strip only whole, and from its
// start again for every part of it asked for, so libjpeg reads the stream here instead, a row of
// MCUs at a time, into what that codec would give (grey rows, or rows of YCbCr sampling blocks)
// for libtiff's conversion. Damage fails the read at its first bad row.

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "formats/jpeg/libjpeg_support.hpp"
#include "formats/tiff/read.hpp"

namespace bw {

namespace {

// Everything kept across the error jump lives here, outside the setjmp frame.
struct OjpegJob {
  std::span<const uint8_t> stream;
  uint32_t width = 0, height = 0;
  uint16_t spp = 1, hs = 1, vs = 1;
  TIFFRGBAImage* img = nullptr;
  OrientedCanvas* canvas = nullptr;
  bool header_only = false;      // only to see whether the stream matches the directory
  bool other_layout = false;     // it does not: libtiff's reader reads it
  std::vector<uint8_t> planes;   // raw Y, Cb and Cr rows of one row of MCUs
  std::vector<JSAMPROW> rows;    // pointers into planes, by component
  std::vector<uint8_t> packed;   // the same as rows of sampling blocks, or one grey row
  std::vector<uint32_t> raster;  // libtiff's RGBA of those rows
  std::vector<uint8_t> rgb;
};

bool ojpeg_run(OjpegJob& job, jpeg_decompress_struct& cinfo, JpegErrorMgr& err) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, job.stream.data(), static_cast<unsigned long>(job.stream.size()));
  jpeg_read_header(&cinfo, TRUE);
  const bool grey = job.spp == 1;
  // A progressive stream would hold the coefficients of the whole picture: libtiff's reader
  // takes those as before.
  bool same = !cinfo.progressive_mode && cinfo.image_width == job.width &&
              cinfo.image_height == job.height && cinfo.num_components == job.spp &&
              cinfo.jpeg_color_space == (grey ? JCS_GRAYSCALE : JCS_YCbCr);
  if (same && !grey) {
    const jpeg_component_info* c = cinfo.comp_info;
    same = c[0].h_samp_factor == job.hs && c[0].v_samp_factor == job.vs &&
           c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 &&
           c[2].v_samp_factor == 1;
  }
  if (!same) {
    job.other_layout = true;
    return true;
  }
  if (job.header_only) return true;
  const uint32_t width = job.width;
  job.rgb.resize(size_t(width) * 3);
  if (grey) {
    jpeg_start_decompress(&cinfo);
    job.packed.resize(width);
    job.raster.resize(width);
    for (uint32_t y = 0; y < job.height; ++y) {
      JSAMPROW row = job.packed.data();
      jpeg_read_scanlines(&cinfo, &row, 1);
      job.img->put.contig(job.img, job.raster.data(), 0, 0, width, 1, 0, 0, job.packed.data());
      put_rgba_rows(job.raster.data(), width, y, 1, job.rgb, *job.canvas);
    }
    jpeg_finish_decompress(&cinfo);
    return true;
  }
  cinfo.raw_data_out = TRUE;
  jpeg_start_decompress(&cinfo);
  const uint32_t hs = job.hs, vs = job.vs;
  const uint32_t ylines = vs * DCTSIZE, clines = DCTSIZE;
  const size_t ylinelen = (width + hs * DCTSIZE - 1) / (hs * DCTSIZE) * hs * DCTSIZE;
  const size_t clinelen = ylinelen / hs;
  const size_t blocks = (width + hs - 1) / hs;
  const size_t group = blocks * (hs * vs + 2);
  job.planes.resize(ylinelen * ylines + 2 * clinelen * clines);
  job.rows.resize(ylines + 2 * clines);
  for (uint32_t i = 0; i < ylines; ++i) job.rows[i] = job.planes.data() + i * ylinelen;
  uint8_t* cb = job.planes.data() + ylinelen * ylines;
  uint8_t* cr = cb + clinelen * clines;
  for (uint32_t i = 0; i < clines; ++i) {
    job.rows[ylines + i] = cb + i * clinelen;
    job.rows[ylines + clines + i] = cr + i * clinelen;
  }
  JSAMPARRAY components[3] = {job.rows.data(), job.rows.data() + ylines,
                              job.rows.data() + ylines + clines};
  job.packed.resize(group * clines);
  job.raster.resize(size_t(width) * ylines);
  for (uint32_t y0 = 0; y0 < job.height; y0 += ylines) {
    jpeg_read_raw_data(&cinfo, components, ylines);
    // Each chroma line makes a row of sampling blocks: hs x vs luma samples, then Cb and Cr.
    uint8_t* p = job.packed.data();
    for (uint32_t line = 0; line < clines; ++line) {
      const uint8_t* y = job.rows[line * vs];
      const uint8_t* b = job.rows[ylines + line];
      const uint8_t* r = job.rows[ylines + clines + line];
      for (size_t q = 0; q < blocks; ++q, y += hs) {
        for (uint32_t sy = 0; sy < vs; ++sy) {
          for (uint32_t sx = 0; sx < hs; ++sx) *p++ = y[sy * ylinelen + sx];
        }
        *p++ = b[q];
        *p++ = r[q];
      }
    }
    const uint32_t rows = std::min(ylines, job.height - y0);
    if (ycbcr_tables(*job.img)) {
      put_ycbcr_rows(*job.img->ycbcr, job.packed.data(), hs, vs, width, y0, rows, job.rgb,
                     *job.canvas);
      continue;
    }
    job.img->put.contig(job.img, job.raster.data(), 0, 0, width, rows, 0, 0, job.packed.data());
    put_rgba_rows(job.raster.data(), width, y0, rows, job.rgb, *job.canvas);
  }
  jpeg_abort_decompress(&cinfo);
  return true;
}

// Runs libjpeg over the stream with the job; false with libjpeg's message in `err`.
bool run_job(OjpegJob& job, JpegErrorMgr& err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = init_jpeg_errors(err, true);
  const bool ok = ojpeg_run(job, cinfo, err);
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

OjpegJob job_for(const OjpegStream& s) {
  OjpegJob job;
  job.stream = s.stream;
  job.width = s.width;
  job.height = s.height;
  job.spp = s.spp;
  job.hs = s.hs;
  job.vs = s.vs;
  return job;
}

}  // namespace

std::optional<OjpegStream> find_ojpeg_stream(TIFF* t, const TIFFRGBAImage& img,
                                             std::span<const uint8_t> file, uint32_t width,
                                             uint32_t height) {
  uint16_t compression = COMPRESSION_NONE, spp = 1, photometric = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  if (compression != COMPRESSION_OJPEG || TIFFIsTiled(t) || TIFFNumberOfStrips(t) != 1 ||
      !img.isContig || img.bitspersample != 8) {
    return std::nullopt;
  }
  const bool grey = spp == 1 && photometric == PHOTOMETRIC_MINISBLACK;
  const bool ycbcr = spp == 3 && photometric == PHOTOMETRIC_YCBCR;
  if (!grey && !ycbcr) return std::nullopt;
  uint64_t at = 0, length = 0;
  if (!TIFFGetField(t, TIFFTAG_JPEGIFOFFSET, &at) ||
      !TIFFGetField(t, TIFFTAG_JPEGIFBYTECOUNT, &length)) {
    return std::nullopt;
  }
  const uint64_t strip_at = TIFFGetStrileOffset(t, 0), strip_bytes = TIFFGetStrileByteCount(t, 0);
  if (length < 4 || at > file.size() || length > file.size() - at || file[at] != 0xFF ||
      file[at + 1] != 0xD8 || strip_at < at || strip_at > at + length ||
      strip_bytes > at + length - strip_at) {
    return std::nullopt;
  }
  OjpegStream s;
  s.stream = file.subspan(size_t(at), size_t(length));
  s.width = width;
  s.height = height;
  s.spp = spp;
  if (ycbcr) TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &s.hs, &s.vs);
  // Whether the stream's own header says the same as the directory.
  OjpegJob job = job_for(s);
  job.header_only = true;
  JpegErrorMgr err;
  if (run_job(job, err) && job.other_layout) return std::nullopt;
  return s;
}

std::expected<void, FormatsError> read_ojpeg_stream(const OjpegStream& s, TIFFRGBAImage& img,
                                                    OrientedCanvas& canvas) {
  OjpegJob job = job_for(s);
  job.img = &img;
  job.canvas = &canvas;
  JpegErrorMgr err;
  if (!run_job(job, err)) return std::unexpected(FormatsError::image(err.message));
  return {};
}

}  // namespace bw
