/*
 * Answers the end of a page's web process with a reload while PageReloads allows one, and
 * otherwise swaps the page for a native GTK message. message_ carries the state: null while the
 * view has its place in the window, set while the view is out of it and kept alive by held_. ended
 * makes the first change and try_again undoes it.
 */
#include "app/shell/page_failure.hpp"

#include <iostream>

namespace mirevo {
namespace {

// A warning sign above the two texts, centred in the window, wrapped to its width.
GtkWidget* failure_message(const PageFailureTexts& texts) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
    gtk_box_pack_start(GTK_BOX(box), icon, FALSE, FALSE, 0);
    for (const std::string* text : {&texts.title, &texts.body}) {
        GtkWidget* label = gtk_label_new(text->c_str());  // plain text, never markup
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
        gtk_label_set_selectable(GTK_LABEL(label), FALSE);
        if (text == &texts.title) {
            PangoAttrList* bold = pango_attr_list_new();
            pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
            gtk_label_set_attributes(GTK_LABEL(label), bold);
            // The label holds its own reference to the list, so ours is given up here.
            pango_attr_list_unref(bold);
        }
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    }
    gtk_widget_show_all(box);
    return box;
}

}  // namespace

PageFailure::~PageFailure() {
    // Only the view is released: the message belongs to its window.
    if (held_ != nullptr) g_object_unref(held_);
}

PageFailure::Outcome PageFailure::ended(GtkWidget* window, WebKitWebView* view, const std::string& label,
                                        const PageFailureTexts& texts, PageReloads::Clock::time_point now) {
    if (reloads_.allow(now)) {
        std::cerr << "mirevo: the web process of window '" << label << "' ended; reloading its page" << std::endl;
        webkit_web_view_reload(view);
        return Outcome::reloaded;
    }
    // With a limit of 3 the line says 4: three reloads and the end that got none.
    std::cerr << "mirevo: the web process of window '" << label << "' ended " << PageReloads::limit + 1
              << " times within a minute; the window shows why and tries again at its next show" << std::endl;
    // The view is already out of the window, so a second swap would remove it again and take
    // another reference.
    if (message_ != nullptr) return Outcome::message_shown;
    // The window holds one child: the view steps aside, kept, for the message.
    held_ = WEBKIT_WEB_VIEW(g_object_ref(view));
    // Removing drops the window's reference, so ours has to be taken before this or the view could
    // be destroyed.
    gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
    message_ = failure_message(texts);
    gtk_container_add(GTK_CONTAINER(window), message_);
    return Outcome::message_shown;
}

bool PageFailure::try_again(GtkWidget* window, WebKitWebView* view) {
    if (message_ == nullptr) return false;
    gtk_widget_destroy(message_);  // the window's reference goes with it
    message_ = nullptr;
    // The window takes its reference before ours is dropped below; the other order could free the
    // view.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (held_ != nullptr) {
        g_object_unref(held_);
        held_ = nullptr;
    }
    // An empty count allows three more reloads before the message can return.
    reloads_ = PageReloads{};
    webkit_web_view_reload(view);
    return true;
}

}  // namespace mirevo
