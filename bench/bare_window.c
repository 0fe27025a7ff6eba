/* The floors for the start and switch benchmarks: a bare WebKitGTK window, shown at once, that loads one
   page with one word on a white background (the benchmark watches the screen for that word) and whose
   script posts one message, reported on stderr as "first call". With --as-corvella first, WebKit draws
   as Corvella's shell has it draw on this computer (below).
   With one address as its argument it loads that page instead, and each text the page posts
   (webkit.messageHandlers.bench.postMessage(text)) is written to stderr as a line of its own, for a
   benchmark to read its figures from.
   With a chat list file and Corvella's ui folder as its arguments it is the bare list page instead:
   Corvella's own index.html and style sheets without any of its scripts, and one small script of its
   own. That script asks for the list file through a scheme of the window's own, as Corvella's page asks
   for its answers, parses it and draws one row per chat into the sidebar, in parts of 50 as Corvella
   does; it puts one empty chat with its message box in the main area. A row's click swaps the log to
   that chat's messages, in Corvella's markup and drawn once each, then kept; "New chat" empties it. So
   a switch and a key here cost what the page's markup and style cost, and nothing of its own work. */
#include <dirent.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char *list_path;
static const char *ui_folder;

static const char bare_script[] =
    "<script>(() => {"
    "const make = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls;"
    "  if (text !== undefined) e.textContent = text; return e; };"
    "const pane = make('section', 'pane here'), log = make('div', 'log'), tail = make('div', 'tail');"
    "const box = make('form', 'box'), text = make('textarea', 'text'), brow = make('div', 'brow');"
    "text.rows = 1; text.placeholder = 'Ask anything';"
    "for (const [cls, words] of [['add', '+'], ['folder', 'Work in a folder'], ['pick', 'Model']]) brow.append(make('button', cls, words));"
    "brow.append(make('span', 'gap'), make('button', 'go', 'Send'));"
    "box.append(make('div', 'files'), text, brow);"
    "const empty = () => make('div', 'empty', 'What are we working on?');"
    "log.append(empty(), tail); pane.append(make('div', 'ptop'), log, box);"
    "const col = make('div', 'col'); col.append(pane); document.getElementById('panes').append(col);"
    "col.style.flex = '1 1 0px'; pane.style.flex = '1 1 0px'; document.getElementById('find').hidden = true;"
    "const projects = make('div', 'projects'), head = make('div', 'phead'); projects.id = 'projects';"
    "head.append(make('span', '', 'Projects'), make('button', 'padd', '+')); projects.append(head);"
    "document.getElementById('chats').before(projects);"
    "const drawn = new Map();"
    "const bubble = (m) => { const user = m.role === 'user'; const b = make('div', user ? 'msg user' : 'msg answer');"
    "  if (user) b.append(make('div', 'utext', m.text)); else { const t = make('div', 'mtext');"
    "    for (const para of String(m.text).split(/\\n\\n+/)) t.append(make('p', '', para)); b.append(make('div', 'who'), t); }"
    "  b.append(make('button', 'forkbtn', 'Fork from here')); return b; };"
    "const show = (c) => { let nodes = drawn.get(c); if (!nodes) { const p = Array.isArray(c.panes) ? c.panes[0] : null;"
    "  nodes = (p && Array.isArray(p.messages) ? p.messages : []).map(bubble); drawn.set(c, nodes); }"
    "  log.replaceChildren(...nodes, tail); log.scrollTop = log.scrollHeight; text.focus(); };"
    "document.getElementById('new').onclick = () => { log.replaceChildren(empty(), tail); text.focus(); };"
    "text.focus();"
    "fetch('bare://page/list').then((r) => r.text()).then((words) => {"
    "  const rows = JSON.parse(words).map((c) => { const b = make('button', 'row'); b.type = 'button';"
    "    b.append(make('span', 'rtitle', c.title || 'New chat')); b.onclick = () => show(c); return b; });"
    "  const parts = []; for (let i = 0; i < rows.length; i += 50) { const part = make('div', 'part');"
    "    part.append(...rows.slice(i, i + 50)); parts.push(part); }"
    "  document.getElementById('chats').append(...parts); text.focus();"
    "  webkit.messageHandlers.bench.postMessage(rows.length); });"
    "})();</script>";

static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer d) {
  (void)m, (void)d;
  JSCValue *v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) {
    fputs("first call\n", stderr);
    return;
  }
  char *text = jsc_value_to_string(v);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  g_free(text);
}

/* Corvella's index.html with its scripts and its security policy's line taken out (the policy would
   refuse the script put in at its end). */
static gchar *bare_page(gsize *size) {
  gchar *path = g_build_filename(ui_folder, "index.html", NULL), *html = NULL;
  gboolean read = g_file_get_contents(path, &html, NULL, NULL);
  g_free(path);
  if (!read) return NULL;
  GString *out = g_string_new(NULL);
  gchar **lines = g_strsplit(html, "\n", -1);
  for (gchar **l = lines; *l; ++l) {
    if (strstr(*l, "<script") || strstr(*l, "Content-Security-Policy")) continue;
    if (strstr(*l, "</body>")) g_string_append(out, bare_script);
    g_string_append(out, *l);
    g_string_append_c(out, '\n');
  }
  g_strfreev(lines);
  g_free(html);
  *size = out->len;
  return g_string_free(out, FALSE);
}

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  const char *path = webkit_uri_scheme_request_get_path(request);
  const char *name = path && *path == '/' ? path + 1 : "";
  gchar *bytes = NULL;
  gsize size = 0;
  const char *type = "text/css";
  if (strcmp(name, "list") == 0) {
    type = "application/json";
    if (!g_file_get_contents(list_path, &bytes, &size, NULL)) bytes = g_strdup("[]"), size = 2;
  } else if (*name == '\0') {
    type = "text/html";
    bytes = bare_page(&size);
  } else if (!strchr(name, '/')) {
    gchar *file = g_build_filename(ui_folder, name, NULL);
    if (!g_file_get_contents(file, &bytes, &size, NULL)) bytes = NULL;
    if (g_str_has_suffix(name, ".png")) type = "image/png";
    else if (g_str_has_suffix(name, ".svg")) type = "image/svg+xml";
    g_free(file);
  }
  if (!bytes) {
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, type);
  g_object_unref(stream);
}

/* WebKit draws as Corvella's shell has it draw on this computer: without a GPU device, on the CPU and
   without compositing, which the shell turns on for itself. */
static void draw_as_corvella(void) {
  const char *software = getenv("LIBGL_ALWAYS_SOFTWARE");
  int cpu = software && *software && strcmp(software, "0") != 0 && strcmp(software, "false") != 0;
  int gpu = !cpu && access("/dev/nvidiactl", F_OK) == 0;
  DIR *dri = cpu ? NULL : opendir("/dev/dri");
  for (struct dirent *e; !gpu && dri && (e = readdir(dri));) gpu = strncmp(e->d_name, "renderD", 7) == 0;
  if (dri) closedir(dri);
  if (gpu) return;
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

int main(int argc, char **argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--as-corvella") == 0) {
    draw_as_corvella();
    first = 2;
  }
  gtk_init(&argc, &argv);
  list_path = argc > first + 1 ? argv[first] : NULL;
  ui_folder = argc > first + 1 ? argv[first + 1] : NULL;
  const char *address = argc == first + 1 ? argv[first] : NULL;
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_message), NULL);
  if (list_path) webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", serve, NULL, NULL);
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1280, 840);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(w), view);
  if (list_path)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
  else if (address)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address);
  else
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><body style=\"background:#fff;color:#000\">bare<script>webkit.messageHandlers.bench.postMessage(1)</script>",
                              "about:blank");
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
