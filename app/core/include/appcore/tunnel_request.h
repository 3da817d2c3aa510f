#pragma once
// The texts handed to the bridge library to bring a tunnel up, made from the stored values.
#include <string>

#include <QString>

namespace quarlo::app {

// The configuration with the first "Endpoint = host:port" line pointed at `port`; every other
// byte stays as it was. An empty port, or no such line, leaves the text unchanged.
QString rewriteEndpointPort(const QString& conf, const QString& port);

// The port of that same first Endpoint line, as the rewrite reads it; empty without one.
QString endpointPort(const QString& conf);

// Whether a remembered port still belongs to a configuration: one of its spare ports (the list
// joined with ","), or the port its Endpoint line already names.
bool rememberedPortStays(const QString& conf, const QString& ports, const QString& port);

// The fallback record as the service must see it: with hint "fb" its member "hint" is set to
// "fb" (in place, or added last) and the record is written compactly, because the service
// looks for the exact text "hint":"fb". Otherwise, or for a record that is not a JSON object,
// the record passes unchanged.
std::string markFallbackHint(const std::string& fb, const std::string& hint);

}  // namespace quarlo::app
