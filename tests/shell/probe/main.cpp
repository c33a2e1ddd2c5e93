// A test program for the shell under Xvfb.
//
//   shell_probe desktop PAGE_DIR SCREENSHOT|- [--stay|--close]
//                                             runs the desktop shell on the test page; the
//                                             page's report is printed as "REPORT <text>",
//                                             a screenshot taken, and the shell quit (with
//                                             --stay it keeps running until signalled; with
//                                             --close the window is closed twice, and the
//                                             before-close hook refuses the first)
//   shell_probe embedded SCREENSHOT           runs the desktop shell on the embedded front
//                                             end with stand-in methods; prints "CALL <name>"
//                                             per call and quits after a few status polls
//   shell_probe browse URL                    a bare WebKit window showing URL (the page
//                                             served by a headless bridge in the test)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strings.h"
#include "shell/shell.h"

namespace {

std::vector<shell::Asset> loadPage(const std::string& dir, std::vector<std::string>& storage) {
  std::vector<shell::Asset> assets;
  storage.reserve(16);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto content = base::readFile(entry.path().string());
    if (!content) continue;
    storage.push_back(*content);
    std::string name = "/" + entry.path().filename().string();
    std::string type = base::hasSuffix(name, ".html")  ? "text/html; charset=utf-8"
                       : base::hasSuffix(name, ".css") ? "text/css; charset=utf-8"
                                                       : "text/javascript; charset=utf-8";
    assets.push_back({name, type, storage.back()});
  }
  return assets;
}

// Asks every shown top-level window to close, as a window manager's close button does.
gboolean closeWindows(gpointer) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    std::printf("CLOSE visible=%d\n", gtk_widget_get_visible(GTK_WIDGET(w)) ? 1 : 0);
    std::fflush(stdout);
    gtk_window_close(w);
  }
  g_list_free(all);
  return G_SOURCE_REMOVE;
}

enum class After { Quit, Stay, Close };

int desktop(const std::string& pageDir, const std::string& screenshot, After after) {
  std::vector<std::string> storage;
  auto assets = loadPage(pageDir, storage);
  std::mutex mu;
  shell::Context* ctx = nullptr;
  auto context = [&]() {
    std::lock_guard lock(mu);
    return ctx;
  };
  std::vector<shell::Binding> bindings = {
      {"Greet", [](const base::Json& args) -> base::Result<base::Json> {
         return base::Json("Hello, " + args.at(0).get<std::string>() + "!");
       }},
      {"Fail", [](const base::Json&) -> base::Result<base::Json> {
         return base::fail(base::Error("cannot do it: disk on fire"));
       }},
      {"Ping", [&](const base::Json& args) -> base::Result<base::Json> {
         context()->emit("pong", base::Json{{"n", args.at(0)}});
         return base::Json(nullptr);
       }},
      {"Report", [&](const base::Json& args) -> base::Result<base::Json> {
         std::printf("REPORT %s\n", args.at(0).get<std::string>().c_str());
         std::fflush(stdout);
         if (after == After::Stay) return base::Json(nullptr);
         if (after == After::Close) {
           g_idle_add(closeWindows, nullptr);
           return base::Json(nullptr);
         }
         if (screenshot != "-") {
           auto shot = base::runner().run({.program = "import", .args = {"-window", "root", screenshot}});
           if (!shot.ok()) std::printf("SCREENSHOT FAILED %s\n", shot.output.c_str());
         }
         std::fflush(stdout);
         context()->quit();
         return base::Json(nullptr);
       }},
  };
  shell::Hooks hooks;
  hooks.startup = [&](shell::Context& c) {
    std::lock_guard lock(mu);
    ctx = &c;
  };
  hooks.shutdown = [&](shell::Context&) { std::printf("SHUTDOWN\n"); };
  int closes = 0;
  // The first close is refused and asked again; the second goes ahead.
  hooks.beforeClose = [&](shell::Context&) {
    std::printf("BEFORECLOSE %d\n", ++closes);
    std::fflush(stdout);
    if (closes == 1) g_idle_add(closeWindows, nullptr);
    return closes == 1;
  };
  shell::WindowOptions window{.title = "Kelvo shell probe", .width = 980, .height = 680, .minWidth = 860,
                              .minHeight = 560, .background = {10, 16, 22, 1},
                              .dragRegionProperty = "--kelvo-draggable", .dragRegionValue = "drag"};
  // As the program does: look for a display first, then open the window.
  if (!shell::displayAvailable()) {
    std::fprintf(stderr, "shell_probe: no display\n");
    return 1;
  }
  auto r = shell::runDesktop(window, bindings, hooks, assets);
  if (!r) {
    std::fprintf(stderr, "shell_probe: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

int embedded(const std::string& screenshot) {
  std::mutex mu;
  shell::Context* ctx = nullptr;
  int polls = 0;
  auto record = [&](const char* name) {
    std::printf("CALL %s\n", name);
    std::fflush(stdout);
  };
  std::vector<shell::Binding> bindings = {
      {"GetAppInfo", [&](const base::Json&) -> base::Result<base::Json> {
         record("GetAppInfo");
         return base::Json{{"brand", "Kelvo Zizo Dadevod"}, {"register_url", "https://panel.example/register"},
                           {"panel_api_base", "https://panel.example/api"}, {"kelvoturn_config_url", ""},
                           {"freeturn_version", "v1.0.0"}, {"client_asset", "client-darwin-amd64"},
                           {"work_dir", "/tmp/kelvo"}};
       }},
      {"GetAppVersion", [&](const base::Json&) -> base::Result<base::Json> {
         record("GetAppVersion");
         return base::Json("1.1.0");
       }},
      {"GetBootstrapStatus", [&](const base::Json&) -> base::Result<base::Json> {
         record("GetBootstrapStatus");
         std::lock_guard lock(mu);
         base::Json status{{"phase", ++polls < 2 ? "proxy" : "ready"}, {"ready", polls >= 2}, {"error", ""},
                           {"config_from", "server"}, {"proxy_running", true}, {"work_dir", "/tmp/kelvo"},
                           {"message", ""}};
         if (polls == 2) ctx->emit("bootstrap", status);
         if (polls == 3) {
           base::runner().run({.program = "import", .args = {"-window", "root", screenshot}});
           ctx->quit();
         }
         return status;
       }},
  };
  shell::Hooks hooks;
  hooks.startup = [&](shell::Context& c) {
    std::lock_guard lock(mu);
    ctx = &c;
  };
  shell::WindowOptions window{.title = "Kelvo Zizo Dadevod", .width = 980, .height = 680, .minWidth = 860,
                              .minHeight = 560, .background = {10, 16, 22, 1}};
  auto r = shell::runDesktop(window, bindings, hooks, shell::embeddedAssets());
  if (!r) {
    std::fprintf(stderr, "shell_probe: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

int browse(const std::string& url) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a child's input, a closed pipe) is an error where it is
  // written, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "desktop" && argc == 4) return desktop(argv[2], argv[3], After::Quit);
  if (mode == "desktop" && argc == 5 && std::string(argv[4]) == "--stay") return desktop(argv[2], argv[3], After::Stay);
  if (mode == "desktop" && argc == 5 && std::string(argv[4]) == "--close") return desktop(argv[2], argv[3], After::Close);
  if (mode == "embedded" && argc == 3) return embedded(argv[2]);
  if (mode == "browse" && argc == 3) return browse(argv[2]);
  std::fprintf(stderr, "usage: shell_probe desktop PAGE_DIR SCREENSHOT [--stay|--close] | embedded SCREENSHOT | browse URL\n");
  return 2;
}
