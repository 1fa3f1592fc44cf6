/*
 * Writes the six strings of uname as the labels of one sample whose value is always 1. Nothing is
 * written when uname fails or when family_of_set returns false for this exposition.
 */
#include "collectors/uname.h"

#include <sys/utsname.h>

#include "collectors/families.h"
#include "io/sys.h"

namespace tv {

void write_uname_metrics(Exposition& e) noexcept {
    static struct utsname u;  // large: kept out of the stack
    if (io::sys().uname(&u) != 0) return;
    if (!family_of_set(e, "telvar_uname", expo_type::info, "node_uname_info", expo_type::gauge,
                       nullptr, "The kernel's names, as uname gives them."))
        return;
    expo_label l[] = {{"domainname", u.domainname}, {"machine", u.machine},
                      {"nodename", u.nodename},     {"release", u.release},
                      {"sysname", u.sysname},       {"version", u.version}};
    e.sample(l, 6, uint64_t{1});
}

}  // namespace tv
