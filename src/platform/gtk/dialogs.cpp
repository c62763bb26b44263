// The modal dialogs: file choosers, messages and confirmations.
#include <utility>

#include "platform/gtk/desktop.h"

namespace platform::gtk {

namespace {

// The modal dialogs are built and run on the GTK thread: each method passes its work to on_main,
// which runs it directly there or posts it from another thread and waits. The choosers, message
// and confirm return once the user has responded, while confirm_async returns once its dialog is
// shown and answers later through its callback. The helpers here fill in what the choosers share
// and build the question that both confirm methods use. A cancelled chooser gives nullopt and a
// declined question false, the same values on_main gives other threads once the loop is closing.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions are expected without their dot: "png" becomes the pattern "*.png". A file
    // matching one of the patterns passes the filter.
    for (const auto& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
  }
}

// A modal question with the cancel and the OK button, OK the default.
GtkWidget* confirm_dialog(GtkWindow* parent, const MessageOptions& options) {
  GtkMessageType type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                        : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                             : GTK_MESSAGE_QUESTION;
  // The text goes through "%s" so that a percent sign in it is shown, not read as a format. GTK
  // adds no buttons of its own, since the labels come from the options.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

// For "/home/a/x.txt", not a directory, both modes open in "/home/a"; saving then fills in the
// name "x.txt", while opening selects that file. An existing directory only sets the folder.
void set_default_path(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& path,
                      bool save) {
  if (!path) return;
  // With an error code the check doesn't throw: a path that is missing or can't be read counts as
  // not a directory.
  std::error_code ec;
  if (std::filesystem::is_directory(*path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path->c_str());
    return;
  }
  // A bare name such as "x.txt" has no parent, so the chooser keeps its own starting folder.
  if (path->has_parent_path())
    gtk_file_chooser_set_current_folder(chooser, path->parent_path().c_str());
  if (save && path->has_filename())
    gtk_file_chooser_set_current_name(chooser, path->filename().c_str());
  else if (!save)
    gtk_file_chooser_set_filename(chooser, path->c_str());
}

} // namespace

std::optional<std::vector<std::filesystem::path>>
Desktop::open_dialog(const OpenDialogOptions& options) {
  // Capturing the options by reference is sound because on_main doesn't return before the lambda
  // has finished.
  return on_main([this, &options]() -> std::optional<std::vector<std::filesystem::path>> {
    auto action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                    parent_window(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    add_filters(chooser, options.filters);
    set_default_path(chooser, options.default_path, false);
    std::optional<std::vector<std::filesystem::path>> chosen;
    // This runs a nested main loop, so other GTK work goes on while the dialog is open.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      chosen.emplace();
      // The caller owns both the list and its strings: each name is copied into a path before it
      // is freed, then the list itself goes.
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) {
        chosen->emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    // A native chooser is a plain object, not a widget, so it is released by dropping the
    // reference.
    g_object_unref(dialog);
    return chosen;
  });
}

std::optional<std::filesystem::path> Desktop::save_dialog(const SaveDialogOptions& options) {
  return on_main([this, &options]() -> std::optional<std::filesystem::path> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent_window(),
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    set_default_path(chooser, options.default_path, true);
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(chooser);
      // The name is null when the choice has no local path; the result then stays empty, and
      // g_free accepts null.
      if (name) chosen = std::filesystem::path(name);
      g_free(name);
    }
    g_object_unref(dialog);
    return chosen;
  });
}

void Desktop::message(const MessageOptions& options) {
  on_main([this, &options] {
    GtkMessageType type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                               : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // GTK keeps its own reference to a top-level window, so only an explicit destroy ends the
    // dialog.
    gtk_widget_destroy(dialog);
  });
}

bool Desktop::confirm(const MessageOptions& options) {
  return on_main([this, &options] {
    GtkWidget* dialog = confirm_dialog(parent_window(), options);
    // Closing the dialog gives a different response from OK, so it counts as a no.
    bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
    return ok;
  });
}

void Desktop::confirm_async(const MessageOptions& options, std::function<void(bool)> answered) {
  on_main([this, &options, &answered] {
    GtkWidget* dialog = confirm_dialog(parent_window(), options);
    // Any response, a close of the dialog included, answers once.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& done = *static_cast<std::function<void(bool)>*>(data);
          // The callback is emptied before it is called, so a second response arriving while it
          // runs finds nothing to call.
          if (done) std::exchange(done, nullptr)(response == GTK_RESPONSE_OK);
          // Destroying the dialog drops this handler, and with it the heap copy of the callback,
          // which had to outlive the lambda.
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new std::function<void(bool)>(std::move(answered)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

} // namespace platform::gtk
