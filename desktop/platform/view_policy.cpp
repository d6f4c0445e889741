/*
 * Keeps a web view on the interface through four signal handlers: policy decisions, permission
 * requests, the context menu and key presses. The handlers keep no state and are connected with
 * null user data, so one set serves any view. A handler returning TRUE ends that signal's
 * handling. decide_policy returns FALSE for decision types it does not handle, such as responses,
 * so WebKit's default applies to them.
 */
#include "desktop/platform/view_policy.hpp"

#include <string_view>

#include "desktop/platform/app_files.hpp"

namespace bw::gui {

namespace {

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  // Any request for a new window is ignored, whatever its URI.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view u = uri ? uri : "";
    // A reload or a step through the history would drop the open document unasked.
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    const bool history =
        kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
    // Loads only when the step is not a reload or history step and the target is an app URI or
    // about:blank; an outside link, or a reload of the app's own page, is ignored.
    if (!history && (is_app_uri(u) || u == "about:blank")) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

// Only the listed actions stay in the menu, and every other stock action is removed. NO_ACTION is
// kept so that separators survive the first pass; the second pass tidies them.
bool is_editing_action(WebKitContextMenuAction a) {
  switch (a) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                      gpointer) {
  // Works on a copy, because removing items while walking the menu's own list would change the
  // list underfoot.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Separators left at the ends or doubled up look like a broken menu.
  bool last_was_separator = true;
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (last_was_separator || l->next == nullptr)) {
      webkit_context_menu_remove(menu, item);
    } else {
      last_was_separator = separator;
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

// Keys that reload the page or step through its history in browsers.
bool is_navigation_key(guint keyval, guint state) {
  // Only Ctrl, Alt (Mod1) and Shift count, so other modifiers such as Super or Num Lock do not
  // change the result.
  const guint mods = state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK);
  switch (keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Stop:
      return true;
    case GDK_KEY_r:
    case GDK_KEY_R:
      // Ctrl+R and Ctrl+Shift+R both count.
      return (mods & GDK_CONTROL_MASK) != 0;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
      // Exactly Alt, so Alt+Shift+Left still reaches the page.
      return mods == GDK_MOD1_MASK;
    default:
      return false;
  }
}

gboolean key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  // TRUE stops the key here, before the web view's own handling sees it.
  return is_navigation_key(event->keyval, event->state) ? TRUE : FALSE;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Every permission request is denied, whatever it asks for.
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

void apply_view_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(context_menu), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(key_press), nullptr);
}

}  // namespace bw::gui
