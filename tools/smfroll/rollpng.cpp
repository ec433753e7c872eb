#include "rollpng.h"

#ifdef VARNIX_HAVE_RSVG
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <mutex>
#include <vector>
#endif

namespace rollpng {

#ifdef VARNIX_HAVE_RSVG

namespace {

// librsvg, cairo and the font libraries below them keep caches and
// allocators shared by the process; pictures of a batch are drawn on
// several threads, and are rendered one at a time.
std::mutex renderlock;

cairo_status_t writeto(void* closure, const unsigned char* data, unsigned int length) {
  FILE* out = static_cast<FILE*>(closure);
  return std::fwrite(data, 1, length, out) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

bool available() { return true; }

bool render(FILE* svg, FILE* out, std::string& why) {
  // The document is the picture's, bounded by its size, not the file's.
  std::vector<unsigned char> document;
  if (std::fseek(svg, 0, SEEK_SET) != 0) {
    why = "cannot read the drawn picture back";
    return false;
  }
  unsigned char block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, svg)) > 0;) document.insert(document.end(), block, block + n);
  if (std::ferror(svg)) {
    why = "cannot read the drawn picture back";
    return false;
  }
  std::lock_guard<std::mutex> lock(renderlock);
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(document.data(), document.size(), &error);
  if (handle == nullptr) {
    why = std::string("librsvg: ") + (error ? error->message : "cannot read the picture");
    if (error) g_error_free(error);
    return false;
  }
  gdouble width = 0, height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width < 1 || height < 1) {
    g_object_unref(handle);
    why = "librsvg: the picture has no size";
    return false;
  }
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport = {0, 0, width, height};
  bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error) != FALSE;
  if (!ok) {
    why = std::string("librsvg: ") + (error ? error->message : "cannot render the picture");
    if (error) g_error_free(error);
  }
  cairo_destroy(cr);
  if (ok && cairo_surface_write_to_png_stream(surface, writeto, out) != CAIRO_STATUS_SUCCESS) {
    ok = false;  // errno says why
  }
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return ok;
}

#else

bool available() { return false; }

bool render(FILE*, FILE*, std::string& why) {
  why = "built without PNG output";
  return false;
}

#endif

}  // namespace rollpng
