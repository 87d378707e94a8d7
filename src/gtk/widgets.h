// Typed lookups of the interface description's objects and image loading
// from the asset store. Every lookup checks the object's class, so a
// description edited out of step with the code fails at start-up, not later.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "core/error.h"

namespace cloistra::ui {

// "unexpected GtkBuilder object: <description of the object found>".
Error errorInvalidBuilderObject(GObject* obj);

Result<GtkDialog*> getDialog(GtkBuilder* b, const char* id);
Result<GtkBox*> getBox(GtkBuilder* b, const char* id);
Result<GtkSwitch*> getSwitch(GtkBuilder* b, const char* id);
Result<GtkEntry*> getEntry(GtkBuilder* b, const char* id);
Result<GtkFileChooserButton*> getFChooser(GtkBuilder* b, const char* id);
Result<GtkComboBoxText*> getComboBoxText(GtkBuilder* b, const char* id);
Result<GtkImage*> getImage(GtkBuilder* b, const char* id);
Result<GtkLabel*> getLabel(GtkBuilder* b, const char* id);
Result<GtkButton*> getButton(GtkBuilder* b, const char* id);
Result<GtkCheckButton*> getCheckButton(GtkBuilder* b, const char* id);
Result<GtkRadioButton*> getRadioButton(GtkBuilder* b, const char* id);
Result<GtkFrame*> getFrame(GtkBuilder* b, const char* id);
Result<GtkTextView*> getTextView(GtkBuilder* b, const char* id);

// The image in asset `name`, decoded by the loader for its file extension.
// The caller owns the reference.
Result<GdkPixbuf*> pixbufFromAsset(std::string_view name);

}  // namespace cloistra::ui
