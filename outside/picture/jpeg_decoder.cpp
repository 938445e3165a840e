// JPEG pictures (baseline and progressive) over libjpeg-turbo, as one still frame.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "outside/picture/picture_object.h"

namespace {

// pub must stay the first member: libjpeg hands back a pointer to it, and OnFatalError casts that
// to the whole struct.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit never returns. The text is formatted first, while cinfo still
// holds the error's details, and the jump lands in DecodeJpeg.
void OnFatalError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Drops warnings and trace output; libjpeg goes on decoding after a warning, so mildly damaged
// data still gives a picture.
void OnMessage(j_common_ptr, int) {}

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, TPictureFrames* out, std::string* error,
                const TPictureLimits& limits) {
  *out = TPictureFrames{};
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8) {
    if (error) *error = "not a JPEG picture";
    return false;
  }
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnFatalError;
  err.pub.emit_message = OnMessage;
  // Everything below the setjmp that outlives a longjmp lives in `out`, not in locals.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (error) *error = std::string("JPEG: ") + err.message;
    *out = TPictureFrames{};
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  // Checked on the header alone, before jpeg_start_decompress and the pixel buffer take memory in
  // proportion to the size.
  if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
      cinfo.image_width > static_cast<unsigned>(limits.maxSide) ||
      cinfo.image_height > static_cast<unsigned>(limits.maxSide)) {
    jpeg_destroy_decompress(&cinfo);
    if (error) *error = "JPEG picture too large";
    return false;
  }
  // Must be set after the header is read, which resets it to a default, and before decompression
  // starts. This libjpeg-turbo format fills alpha with 255.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  out->frames.resize(1);
  auto& rgba = out->frames[0].rgba;
  rgba.assign(static_cast<size_t>(out->width) * out->height * 4, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &rgba[static_cast<size_t>(cinfo.output_scanline) * out->width * 4];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}
