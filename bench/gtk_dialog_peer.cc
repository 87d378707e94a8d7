// The peer of launcher_rss_bench: a bare GTK 3 program doing what the
// launcher's interface does in a launch, and nothing else. It shows a
// dialog like the progress dialog (text, spinner, Cancel) for two seconds,
// hides it and then waits in the toolkit's main loop, pumped once a
// second, until SIGTERM. Its resident memory is what the toolkit alone
// costs in this environment.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <signal.h>

int main() {
  g_setenv("GDK_GL", "disable", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Launching", nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, nullptr);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 400, 220);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Bootstrap: Handshaking with a relay"), TRUE, TRUE, 0);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_box_pack_start(GTK_BOX(box), spinner, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);
  gtk_widget_show_all(dialog);
  g_timeout_add(2000, [](gpointer d) -> gboolean {
    gtk_widget_hide(GTK_WIDGET(d));
    return G_SOURCE_REMOVE;
  }, dialog);
  g_timeout_add(1000, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
