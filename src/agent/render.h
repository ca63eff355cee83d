// The text of a route's site file ("vesk-<domain>.conf"), assembled from the
// nginxtmpl fragments in a fixed order, and the two names it shares with
// other files: the certificate paths and the base name of the limit zones.
// Server::nginxRoute (render.cpp) adds the one side effect, the domain's
// credentials file when basic authentication is asked for.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "agent/nginx.h"
#include "agent/route_request.h"

namespace vesk::agent {


// ssl_certificate, ssl_certificate_key and ssl_protocols for the
// "fullchain.pem" and "privkey.pem" of certDir (paths cleaned lexically).
std::string sslDirectives(const std::string& certDir, bool tls13Only);

// Base name of a domain's limit zones: "vesk_example_com" for example.com.
// The site file and the limits include both name their zones after it.
std::string zoneKey(std::string_view domain);

// The complete site text of a validated request whose Domain is already
// normalised. authUserFile is the credentials file the auth_basic lines
// name; empty when the request asks for no authentication.
std::string renderRoute(const std::string& certDir, const routeRequest& req,
                        const std::string& authUserFile);

}  // namespace vesk::agent
