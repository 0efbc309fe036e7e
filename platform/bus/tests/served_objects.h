// For tests that play a plain client of a server's bus: the paths of the
// objects a server serves, found as any client of the bus finds them (the
// bus's introspection of the server's object folder).
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <string>
#include <vector>

namespace zx::bus::test {

// Throws sdbus::Error when the bus or the server cannot be reached.
inline std::vector<std::string> servedObjectPaths(sdbus::IConnection& conn, const std::string& busName) {
    std::string xml;
    sdbus::createProxy(conn, busName, "/zx/obj")
        ->callMethod("Introspect")
        .onInterface("org.freedesktop.DBus.Introspectable")
        .storeResultsTo(xml);
    std::vector<std::string> paths;
    const std::string node = "<node name=\"";
    for (size_t at = xml.find(node); at != std::string::npos; at = xml.find(node, at)) {
        at += node.size();
        paths.push_back("/zx/obj/" + xml.substr(at, xml.find('"', at) - at));
    }
    return paths;
}

}  // namespace zx::bus::test
