// The desktop shell on Linux: one GTK 3 window holding a WebKitGTK view. The front end is
// served from kelvo://app/; the page reaches the bound methods through a script message
// handler, each call runs on its own worker thread and its reply comes back on the main
// loop. The view may show nothing but our own pages: any other navigation is refused, so
// no foreign page ever sees the bridge.
//
// Built as the window module (shell/window_module.h): only a run that opens a window loads it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "shell/bridge.h"
#include "shell/shell.h"
#include "shell/window_module.h"

namespace shell {

namespace {

constexpr const char* kScheme = "kelvo";
constexpr const char* kOrigin = "kelvo://app/";

// The state reachable from other threads: main-loop callbacks queued by workers and
// emit() check `alive` before touching the view, which goes away when the run ends.
struct Shared {
  std::mutex mu;
  bool alive = true;
  WebKitWebView* view = nullptr;
};

// Runs `script` in the page on the main loop, if the window still exists then.
void evaluateLater(const std::shared_ptr<Shared>& shared, std::string script) {
  struct Job {
    std::shared_ptr<Shared> shared;
    std::string script;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        std::lock_guard lock(job->shared->mu);
        if (job->shared->alive && job->shared->view != nullptr) {
          webkit_web_view_evaluate_javascript(job->shared->view, job->script.data(),
                                              static_cast<gssize>(job->script.size()), nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      new Job{shared, std::move(script)}, [](gpointer p) { delete static_cast<Job*>(p); });
}

std::string hookCall(const std::string& function, const std::string& arguments) {
  return base::sprintf("window.%s && window.%s.%s(%s);", kNativeHook, kNativeHook, function, arguments);
}

class DesktopContext final : public Context {
 public:
  explicit DesktopContext(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void emit(const std::string& event, const base::Json& data) override {
    evaluateLater(shared_, hookCall("event", base::marshal(base::Json{{"event", event}, {"data", data}})));
  }

  void quit() override {
    if (quitRequested_.exchange(true)) return;
    g_idle_add(
        [](gpointer) -> gboolean {
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> quitRequested_{false};
};

// Worker threads of bridge calls; finished ones are joined as new calls arrive, the rest
// when the run ends, so no call outlives the shell.
class Workers {
 public:
  ~Workers() { joinAll(); }

  void start(std::function<void()> work) {
    std::lock_guard lock(mu_);
    reapLocked();
    auto& w = workers_.emplace_back();
    w.thread = std::thread([&w, work = std::move(work)] {
      work();
      w.done = true;
    });
  }

  void joinAll() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Worker> workers_;
};

// A message's own fields; nested values (the call's arguments) are skipped, not built:
// the dispatcher checks and parses the call itself.
std::optional<base::Json> envelope(const std::string& text) {
  using Event = base::Json::parse_event_t;
  auto topLevelOnly = [](int depth, Event event, base::Json&) {
    return !((event == Event::object_start || event == Event::array_start) && depth > 0);
  };
  base::Json j = base::Json::parse(text, topLevelOnly, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The most recent primary button press in the view: a drag request from the page starts
// the window move from there.
struct Press {
  bool valid = false;
  int button = 0;
  int rootX = 0, rootY = 0;
  guint32 time = 0;
};

class Desktop {
 public:
  Desktop(const WindowOptions& window, const Dispatcher& dispatcher, const Hooks& hooks,
          const std::vector<Asset>& assets)
      : options_(window),
        dispatcher_(dispatcher),
        hooks_(hooks),
        assets_(assets),
        shared_(std::make_shared<Shared>()),
        ctx_(shared_) {
    ScriptOptions script{.transport = Transport::WebKit};
    if (!window.dragRegionProperty.empty()) script.dragRegionProperty = window.dragRegionProperty;
    if (!window.dragRegionValue.empty()) script.dragRegionValue = window.dragRegionValue;
    script_ = bridgeScript(dispatcher.names(), script);
    csp_ = contentSecurityPolicy(Transport::WebKit);
  }

  void run() {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, kScheme, &Desktop::onSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&Desktop::onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    GdkRGBA background = backgroundColour();
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Desktop::onDecidePolicy), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Desktop::onButtonPress), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&Desktop::onButtonRelease), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    if (options_.width > 0 && options_.height > 0) {
      gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    }
    if (options_.minWidth > 0 || options_.minHeight > 0) {
      GdkGeometry hints{};
      hints.min_width = options_.minWidth;
      hints.min_height = options_.minHeight;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    paintWindowBackground();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Desktop::onDelete), this);
    {
      std::lock_guard lock(shared_->mu);
      shared_->view = view;
    }

    if (hooks_.startup) hooks_.startup(ctx_);
    webkit_web_view_load_uri(view, kOrigin);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_main();

    gtk_widget_hide(window_);
    if (hooks_.shutdown) hooks_.shutdown(ctx_);
    workers_.joinAll();
    {
      std::lock_guard lock(shared_->mu);
      shared_->alive = false;
      shared_->view = nullptr;
    }
    gtk_widget_destroy(window_);
    window_ = nullptr;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

 private:
  // The window is never translucent: alpha 0 leaves the view transparent (the page's own
  // background shows), any other alpha is opaque. Applications pass alpha either on the
  // 0-255 scale or as 1 meaning "opaque", and both read the same way here.
  GdkRGBA backgroundColour() const {
    const Colour& c = options_.background;
    auto channel = [](int v) { return std::clamp(v, 0, 255) / 255.0; };
    return GdkRGBA{channel(c.r), channel(c.g), channel(c.b), c.a <= 0 ? 0.0 : 1.0};
  }

  // The window itself in the same colour, so it shows no light flash before the page paints.
  void paintWindowBackground() {
    GdkRGBA c = backgroundColour();
    if (c.alpha == 0.0) return;
    const Colour& bg = options_.background;
    std::string css = base::sprintf("window { background-color: rgb(%d, %d, %d); }", std::clamp(bg.r, 0, 255),
                                    std::clamp(bg.g, 0, 255), std::clamp(bg.b, 0, 255));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Desktop*>(self)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string contentType;
    std::string_view body;
    if (base::hasPrefix(uri, kOrigin) && path == "/kelvo-bridge.js") {
      contentType = "text/javascript; charset=utf-8";
      body = script_;
    } else if (const Asset* asset = base::hasPrefix(uri, kOrigin) ? findAsset(assets_, path) : nullptr) {
      contentType = asset->contentType;
      body = asset->data;
    } else {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes live as long as the run (assets and script are owned by the caller and us).
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", contentType.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them over
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (base::hasPrefix(uri, kOrigin) || uri == "about:blank")) {
      webkit_policy_decision_use(decision);
    } else {
      base::logf("shell: refused to open %q in the window", uri);
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
      d->press_ = Press{true, static_cast<int>(event->button), static_cast<int>(event->x_root),
                        static_cast<int>(event->y_root), event->time};
    }
    return FALSE;
  }

  // A drag request that arrives after the button went up again starts nothing.
  static gboolean onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->button == 1) static_cast<Desktop*>(self)->press_.valid = false;
    return FALSE;
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text;
    g_free(text);
    static_cast<Desktop*>(self)->onMessage(message);
  }

  // {"type": "drag"} or {"type": "call", "id": "...", "method": "Name", "args": [...]}.
  void onMessage(const std::string& text) {
    auto message = envelope(text);
    if (!message || !message->is_object()) return;
    auto field = [&](const char* key) {
      auto it = message->find(key);
      return it != message->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string type = field("type");
    if (type == "drag") {
      if (press_.valid) {
        gtk_window_begin_move_drag(GTK_WINDOW(window_), press_.button, press_.rootX, press_.rootY, press_.time);
        press_.valid = false;
      }
      return;
    }
    std::string id = field("id");
    if (type != "call" || id.empty()) return;
    workers_.start([this, replyTo = base::marshal(base::Json(id)), text] {
      CallReply reply = dispatcher_.call(text);  // checks the method and arguments itself
      evaluateLater(shared_, hookCall("reply", replyTo + ", " + base::marshal(reply.body)));
    });
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    if (d->hooks_.beforeClose && d->hooks_.beforeClose(d->ctx_)) return TRUE;  // the application keeps it open
    gtk_main_quit();
    return TRUE;  // destroyed by run() after the shutdown hook
  }

  const WindowOptions& options_;
  const Dispatcher& dispatcher_;
  const Hooks& hooks_;
  const std::vector<Asset>& assets_;
  std::shared_ptr<Shared> shared_;
  DesktopContext ctx_;
  Workers workers_;
  std::string script_;
  std::string csp_;
  GtkWidget* window_ = nullptr;
  Press press_;
};

// Opening the display is the only faithful test (a socket may be there while access is
// refused). GTK keeps the connection it opened here for the window.
bool displayAvailable() {
  if (base::getenv("DISPLAY").empty() && base::getenv("WAYLAND_DISPLAY").empty()) return false;
  return gtk_init_check(nullptr, nullptr);
}

base::Result<void> runDesktop(const WindowOptions& window, const std::vector<Binding>& bindings, const Hooks& hooks,
                              const std::vector<Asset>& assets) {
  auto dispatcher = Dispatcher::make(bindings);
  if (!dispatcher) return base::fail(base::errorf("desktop shell: %w", dispatcher.error()));
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::fail(base::Error("desktop shell: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  Desktop desktop(window, *dispatcher, hooks, assets);
  desktop.run();
  return {};
}

constexpr WindowModule kModule{
    .version = kWindowModuleVersion,
    .layout = kWindowModuleLayout,
    .displayAvailable = displayAvailable,
    .runDesktop = runDesktop,
};

}  // namespace

}  // namespace shell

extern "C" __attribute__((visibility("default"))) const shell::WindowModule* kelvo_window_module() {
  return &shell::kModule;
}
