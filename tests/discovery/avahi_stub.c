/* A stand-in for the Avahi client library, preloaded into ippeveprinter so
   that it runs without an mDNS daemon: every call succeeds and nothing is
   announced. */
#include <stddef.h>

/* One static address serves as every handle. Callers see a non-null pointer, the functions here do
   not read through it, and the free calls can do nothing because nothing was allocated. */
static char dummy[64];

void *avahi_threaded_poll_new(void) { return dummy; }
const void *avahi_threaded_poll_get(void *p) { (void)p; return dummy; }
int avahi_threaded_poll_start(void *p) { (void)p; return 0; }
void avahi_threaded_poll_lock(void *p) { (void)p; }
void avahi_threaded_poll_unlock(void *p) { (void)p; }
/* Clears the error when the caller passed a place for it, and does not call cb, so a caller gets
   no state change from this client. */
void *avahi_client_new(const void *poll, int flags, void *cb, void *data, int *error) {
  (void)poll; (void)flags; (void)cb; (void)data;
  if (error) *error = 0;
  return dummy;
}
int avahi_client_errno(void *c) { (void)c; return 0; }
/* The caller receives a string literal and must not modify or free it. */
const char *avahi_client_get_host_name_fqdn(void *c) { (void)c; return "localhost"; }
void *avahi_entry_group_new(void *c, void *cb, void *data) { (void)c; (void)cb; (void)data; return dummy; }
int avahi_entry_group_add_service_strlst(void *g, int i, int p, int f, const char *n, const char *t,
                                         const char *d, const char *h, unsigned short port, void *txt) {
  (void)g; (void)i; (void)p; (void)f; (void)n; (void)t; (void)d; (void)h; (void)port; (void)txt;
  return 0;
}
int avahi_entry_group_add_service_subtype(void *g, int i, int p, int f, const char *n, const char *t,
                                          const char *d, const char *s) {
  (void)g; (void)i; (void)p; (void)f; (void)n; (void)t; (void)d; (void)s;
  return 0;
}
int avahi_entry_group_commit(void *g) { (void)g; return 0; }
int avahi_entry_group_free(void *g) { (void)g; return 0; }
/* Ignores the list and the format, so the TXT data a caller builds is dropped. */
void *avahi_string_list_add_printf(void *l, const char *fmt, ...) { (void)l; (void)fmt; return dummy; }
void avahi_string_list_free(void *l) { (void)l; }
