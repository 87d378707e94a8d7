/*
 * Fetches widgets from a GtkBuilder by id and decodes images from stored assets, reporting each
 * failure as an Error. The typed getters all go through get and lookup, which check presence and
 * class before the pointer is cast. Widgets stay owned by GTK, whereas a pixbuf is handed over
 * with a reference that the caller must release.
 */
#include "gtk/widgets.h"

#include "data/asset.h"

namespace cloistra::ui {

namespace {

// The class test also accepts derived classes. The builder adds no reference for the caller, so
// the pointer is good only as long as something else keeps the object alive.
Result<GObject*> lookup(GtkBuilder* b, const char* id, GType want) {
  GObject* obj = gtk_builder_get_object(b, id);
  if (obj == nullptr) return Fail(Errorf("no object with id \"{}\" in the interface description", id));
  if (!G_TYPE_CHECK_INSTANCE_TYPE(obj, want)) return Fail(errorInvalidBuilderObject(obj));
  return obj;
}

// `want` must be the GType of T: the compiler cannot compare them, and the cast relies on lookup's
// run-time check.
template <class T>
Result<T*> get(GtkBuilder* b, const char* id, GType want) {
  GObject* obj = TRY(lookup(b, id, want));
  return reinterpret_cast<T*>(obj);
}

}  // namespace

// Asking for a button under the id of a label gives: unexpected GtkBuilder object: GtkLabel
// "progressText". An object without a builder name shows empty quotes.
Error errorInvalidBuilderObject(GObject* obj) {
  const char* id = GTK_IS_BUILDABLE(obj) ? gtk_buildable_get_name(GTK_BUILDABLE(obj)) : nullptr;
  return Errorf("unexpected GtkBuilder object: {} \"{}\"", G_OBJECT_TYPE_NAME(obj), id ? id : "");
}

Result<GtkDialog*> getDialog(GtkBuilder* b, const char* id) { return get<GtkDialog>(b, id, GTK_TYPE_DIALOG); }
Result<GtkBox*> getBox(GtkBuilder* b, const char* id) { return get<GtkBox>(b, id, GTK_TYPE_BOX); }
Result<GtkSwitch*> getSwitch(GtkBuilder* b, const char* id) { return get<GtkSwitch>(b, id, GTK_TYPE_SWITCH); }
Result<GtkEntry*> getEntry(GtkBuilder* b, const char* id) { return get<GtkEntry>(b, id, GTK_TYPE_ENTRY); }
Result<GtkFileChooserButton*> getFChooser(GtkBuilder* b, const char* id) {
  return get<GtkFileChooserButton>(b, id, GTK_TYPE_FILE_CHOOSER_BUTTON);
}
Result<GtkComboBoxText*> getComboBoxText(GtkBuilder* b, const char* id) {
  return get<GtkComboBoxText>(b, id, GTK_TYPE_COMBO_BOX_TEXT);
}
Result<GtkImage*> getImage(GtkBuilder* b, const char* id) { return get<GtkImage>(b, id, GTK_TYPE_IMAGE); }
Result<GtkLabel*> getLabel(GtkBuilder* b, const char* id) { return get<GtkLabel>(b, id, GTK_TYPE_LABEL); }
// Check and radio buttons pass here too, as both classes derive from GtkButton.
Result<GtkButton*> getButton(GtkBuilder* b, const char* id) { return get<GtkButton>(b, id, GTK_TYPE_BUTTON); }
Result<GtkCheckButton*> getCheckButton(GtkBuilder* b, const char* id) {
  return get<GtkCheckButton>(b, id, GTK_TYPE_CHECK_BUTTON);
}
Result<GtkRadioButton*> getRadioButton(GtkBuilder* b, const char* id) {
  return get<GtkRadioButton>(b, id, GTK_TYPE_RADIO_BUTTON);
}
Result<GtkFrame*> getFrame(GtkBuilder* b, const char* id) { return get<GtkFrame>(b, id, GTK_TYPE_FRAME); }
Result<GtkTextView*> getTextView(GtkBuilder* b, const char* id) {
  return get<GtkTextView>(b, id, GTK_TYPE_TEXT_VIEW);
}

// The text after the last dot must be a format name gdk-pixbuf knows: "icon.png" asks for the
// "png" loader. A name without a dot gives an empty type, for which no loader is found.
Result<GdkPixbuf*> pixbufFromAsset(std::string_view name) {
  std::string bytes = TRY(data::Asset(name));
  auto dot = name.rfind('.');
  std::string type(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type.c_str(), &err);
  if (loader == nullptr) {
    Error e = Errorf("image loader for \"{}\": {}", type, err ? err->message : "unknown type");
    g_clear_error(&err);
    return Fail(e);
  }
  // The loader takes everything in one write; it never reports a partial one.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    // The message is copied into the Error before g_clear_error frees it.
    Error e = Errorf("image {}: {}", name, err ? err->message : "cannot decode");
    g_clear_error(&err);
    (void)gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Fail(e);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  // Data can be accepted without yielding a picture, so success above does not rule out null.
  if (pb == nullptr) {
    g_object_unref(loader);
    return Fail(Errorf("image {}: no image in the data", name));
  }
  // The loader owns the pixbuf, so the caller's reference must be taken before the loader is
  // released; the other order could free the image.
  g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

}  // namespace cloistra::ui
