// PAPPL 1.3.1 lists network printers for its "Add Printer" page by handing Avahi the DNS-SD
// client it made at start, without looking at it. Where the system bus cannot be reached (no
// D-Bus, a container, a minimal server) there is no client, Avahi asserts on the null and the
// whole server aborts. This program's own definition of Avahi's browser call comes before
// the library's for PAPPL too: a missing client gets no browser, which PAPPL already treats
// as "no network printers found", and the page lists the rest.

#include <avahi-client/lookup.h>
#include <dlfcn.h>

extern "C" AvahiServiceBrowser* avahi_service_browser_new(AvahiClient* client, AvahiIfIndex interface,
                                                           AvahiProtocol protocol, const char* type,
                                                           const char* domain, AvahiLookupFlags flags,
                                                           AvahiServiceBrowserCallback callback, void* userdata) {
    using Browse = AvahiServiceBrowser* (*)(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char*, const char*,
                                            AvahiLookupFlags, AvahiServiceBrowserCallback, void*);
    static const auto avahi = reinterpret_cast<Browse>(::dlsym(RTLD_NEXT, "avahi_service_browser_new"));
    if (client == nullptr || avahi == nullptr) return nullptr;
    return avahi(client, interface, protocol, type, domain, flags, callback, userdata);
}
