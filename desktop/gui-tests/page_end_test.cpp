/*
 * Kills the web process under a running application and checks how the window recovers. The page
 * registers a listener and then calls "loaded"; the handler answers and queues a kill of the web
 * processes on the main loop. The window reports each end to the event hook: after the first it
 * loads the page again, which leads to a second kill, and after the second it gives up. One test
 * records this sequence, the other works the notice shown in place of the page until Return brings
 * a third load.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "vexmora/desktop/app.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "watchdog.hpp"

namespace vexmora::desktop {
namespace {

// The page calls "loaded" only after its "listen" has been answered, so a listener is registered
// at each kill.
class ListeningPage final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return R"HTML(<!doctype html><html><head><script>
const ipc = window.__VEXMORA_IPC__;
ipc.listen("tick", () => {}).then(() => ipc.invoke("loaded", {}));
</script></head><body>page</body></html>)HTML";
  }
};

// One window "Page end" showing the listening page, which may listen to events.
Context listening_page(const std::string& identifier) {
  Context context;
  context.config.identifier = identifier;
  context.config.windows.push_back(
      WindowConfig{.label = "main", .url = "index.html", .title = "Page end"});
  context.assets = std::make_shared<ListeningPage>();
  context.page_scripts = plugins::global_page_scripts();
  context.permissions.allowed["plugin:event|listen"].push_back(GrantEntry{.windows = {"main"}});
  return context;
}

// The web processes among this process's descendants.
std::vector<pid_t> web_processes() {
  // Two passes: the first notes name and parent of each process in /proc, the second climbs from
  // each web process towards this one.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    // atoi gives 0 for entries that are no process, such as "self" or "meminfo".
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    // A process can end between the directory read and this one; it is then left out.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may hold spaces or parentheses itself, so the last ")"
    // ends it: "42 (a) b) S 7" gives the name "a) b", the state S and the parent 7.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  if (proc) closedir(proc);
  std::vector<pid_t> found;
  for (auto& [pid, comm] : name) {
    // Linux cuts this name to 15 characters, so the final "s" of WebKitWebProcess is missing.
    if (!comm.starts_with("WebKitWebProces")) continue;
    // Climbs any number of levels, as the web process need not be a direct child. A parent that
    // was not recorded reads as 0 and ends the climb.
    for (pid_t up = parent[pid]; up > 1; up = parent[up])
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

TEST(PageEnd, APageWhoseWebProcessEndsIsLoadedAgainOnceAndThenGivenUp) {
  Context context = listening_page("com.vexmora.flasher.page-end-test");

  int loads = 0;
  std::vector<std::string> ends;
  std::vector<bool> listening_after;
  auto invoke = [&](AppHandle app, Request& request) -> bool {
    if (request.command != "loaded") return false;
    request.responder.resolve("null");
    ++loads;
    // Counted once its answer is handed over: the kill waits for that in the loop.
    app.run_on_main([app] {
      auto pids = web_processes();
      // With no process found the kill would do nothing and the page would never end, so the count
      // is checked first.
      EXPECT_EQ(pids.size(), 1u);
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    });
    return true;
  };
  auto hook = [&](AppHandle app, Window& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::PageEnded) return;
    // Gives "main:crashed:reloaded" for the first end and "main:crashed:given up" for the second.
    ends.push_back(window.label() + ":" + event.page_end_reason + ":" +
                   (event.page_reloaded ? "reloaded" : "given up"));
    // Read inside the hook, before a page loaded again could register its own listener.
    listening_after.push_back(window.listens_to("tick"));
    if (!event.page_reloaded) app.exit(7);
  };
  auto built = Builder().invoke_handler(invoke).on_window_event(hook).build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  test::peers::start_watchdog(built->handle());
  ASSERT_EQ(built->run_return(), 7) << "the page did not end twice";
  // The second end came within a minute of the first: no third load.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(ends, (std::vector<std::string>{"main:crashed:reloaded", "main:crashed:given up"}));
  // Nothing of an ended page counts as listening.
  EXPECT_EQ(listening_after, (std::vector<bool>{false, false}));
}

// The first widget under `widget` that `pick` takes, depth first.
GtkWidget* find_widget(GtkWidget* widget, const std::function<bool(GtkWidget*)>& pick) {
  if (pick(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // The list belongs to the caller but the widgets in it do not, so only the list is freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next)
    found = find_widget(GTK_WIDGET(c->data), pick);
  g_list_free(children);
  return found;
}

GtkWidget* main_toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = all; w && !found; w = w->next) {
    // A window without a title gives null, which must not reach string_view.
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string_view(title) == "Page end") found = GTK_WIDGET(w->data);
  }
  g_list_free(all);
  return found;
}

// The whole text must match, and a hidden label does not count, so a label found here is one the
// notice means to show.
GtkWidget* label_with(GtkWidget* top, std::string_view text) {
  return find_widget(top, [&](GtkWidget* w) {
    return GTK_IS_LABEL(w) && gtk_widget_get_visible(w) &&
           std::string_view(gtk_label_get_text(GTK_LABEL(w))) == text;
  });
}

GtkWidget* button_named(GtkWidget* top, std::string_view name) {
  return find_widget(top, [&](GtkWidget* w) {
    // The label is null for a button that was given none, so it is tested before the comparison.
    return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
           std::string_view(gtk_button_get_label(GTK_BUTTON(w))) == name;
  });
}

// Return pressed on the window as the keyboard sends it: the window hands it to its focus.
void press_return(GtkWidget* top) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  GdkDisplay* display = gtk_widget_get_display(top);
  // An event from a keyboard also carries a hardware keycode, so the first key that yields Return
  // is looked up; without one the code is 0.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Return, &keys,
                                    &count);
  for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_Return;
    event->key.hardware_keycode = count > 0 ? keys[0].keycode : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // Goes through GTK's normal dispatch, so the key works only if the focus is on the right
    // widget.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

TEST(PageEnd, TheNoticeSaysWhatItIsToldFollowsItAndReturnLoadsThePageAgain) {
  Context context = listening_page("com.vexmora.flasher.page-notice-test");

  // Guards `told`, which the notice reads through its text callback and the check below replaces
  // during the run.
  std::mutex mu;
  std::string told = "No card is being written now.";
  int diagnostics = 0;
  std::atomic<int> loads = 0;
  std::vector<std::string> seen;
  auto invoke = [&](AppHandle app, Request& request) -> bool {
    if (request.command != "loaded") return false;
    request.responder.resolve("null");
    // Ended twice, then loaded once more by Return on the notice.
    if (++loads == 3) {
      // The third load is the one Return asked for; it ends the run instead of being killed.
      app.exit(7);
      return true;
    }
    app.run_on_main([] {
      for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
    });
    return true;
  };
  auto notice = PageNotice{.text =
                               [&] {
                                 std::lock_guard lock(mu);
                                 return told;
                               },
                           .show_diagnostics = [&]() -> Status {
                             ++diagnostics;
                             // Fails on purpose: the notice has to show this reason after its own
                             // words.
                             return fail("no file manager answered");
                           }};
  // Empty until it is filled in below; the hook holds a reference to it, so that must happen
  // before run_return.
  std::function<void()> check;
  auto hook = [&](AppHandle app, Window&, WindowEvent& event) {
    // The first end is followed by a reload, so the notice is only looked for after the second.
    if (event.kind != WindowEvent::Kind::PageEnded || event.page_reloaded) return;
    // Once the window has put its notice in place.
    app.run_on_main([&check] { check(); });
  };
  auto built = Builder().invoke_handler(invoke).on_window_event(hook).page_notice(notice).build(
      std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto app = built->handle();
  // A failed ASSERT leaves only this function, not the test; the run then goes on without Return
  // being pressed.
  check = [&] {
    GtkWidget* top = main_toplevel();
    ASSERT_NE(top, nullptr);
    EXPECT_NE(label_with(top, "No card is being written now."), nullptr);
    GtkWidget* again = button_named(top, "Load the page again");
    ASSERT_NE(again, nullptr);
    // The focus must already be on this button, because Return is later sent to the window and not
    // to the button.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(top)), again);
    gtk_button_clicked(GTK_BUTTON(button_named(top, "Show diagnostics")));
    EXPECT_EQ(diagnostics, 1);
    EXPECT_NE(label_with(top, "Couldn't open the diagnostics folder: no file manager answered"),
              nullptr);
    {
      std::lock_guard lock(mu);
      told = "The card for hawk is being written now (writing, 40 %).";
    }
    // The notice follows its text while it shows; Return then loads the page at once.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* top = static_cast<GtkWidget*>(data);
          // Looks every 50 ms until the notice shows the new text, and only then presses Return.
          if (!label_with(top, "The card for hawk is being written now (writing, 40 %)."))
            return G_SOURCE_CONTINUE;
          press_return(top);
          return G_SOURCE_REMOVE;
        },
        top);
  };
  test::peers::start_watchdog(app);
  ASSERT_EQ(built->run_return(), 7) << "the page was not loaded again from the notice";
  // The first load, the automatic one after the first kill, and the one from Return.
  EXPECT_EQ(loads, 3);
}

}  // namespace
}  // namespace vexmora::desktop
