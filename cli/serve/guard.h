// Who may talk to the server: the Host header against DNS rebinding, and
// the secrets compared without leaking their length or content by timing.
#pragma once

#include <string>
#include <vector>

namespace telvar_serve {

// The host part of a Host header ("[::1]:7373" -> "[::1]", "LocalHost" ->
// "localhost"); empty when the header is not a host with an optional port.
std::string host_name(const std::string& header);

// True when the header names one of the allowed hosts (compared without the
// port and ignoring case).
bool host_allowed(const std::string& header, const std::vector<std::string>& allowed);

// Compares two secrets in time that depends only on the expected one's length.
bool same_secret(const std::string& given, const std::string& expected);

// 128 random bits from the kernel as 32 hexadecimal digits; empty when the
// kernel gives none (the server then refuses to start).
std::string random_token();

}  // namespace telvar_serve
