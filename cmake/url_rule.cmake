# The one rule for the addresses a build is given. The tool fetches and opens only https, or
# http to this machine (http::allowed_url), so a value it would refuse at run time is refused
# while configuring. A base has no path, since the manifests' paths are appended to it; a page
# may have one. No user part, and nothing that would break the C string the value becomes.

set(VEK_URL_RULE "an https:// address, or http:// to this machine (127.x.x.x, localhost or [::1]), with an optional port")

# Sets `out` to TRUE when `url` follows the rule, else FALSE. `kind` is BASE or PAGE.
function(vek_url_allowed out url kind)
  string(TOLOWER "${url}" lower)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
  set(loopback "(127\\.${octet}\\.${octet}\\.${octet}|localhost|\\[::1\\])")
  if(kind STREQUAL "PAGE")
    set(rest "([/?#][^ \t\r\n\"\\\\]*)?")
  else()
    set(rest "")
  endif()
  if(lower MATCHES "^https://[^/?#@ \t\r\n\"\\\\]+${rest}$" OR
     lower MATCHES "^http://${loopback}(:[0-9]+)?${rest}$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Stops configuring when the variable named `name` breaks the rule, saying the rule.
function(vek_require_url name kind)
  vek_url_allowed(ok "${${name}}" ${kind})
  if(NOT ok)
    if(kind STREQUAL "PAGE")
      set(shape "${VEK_URL_RULE}")
    else()
      set(shape "${VEK_URL_RULE} and no path or trailing slash")
    endif()
    message(FATAL_ERROR "${name} is \"${${name}}\": it must be ${shape}.")
  endif()
endfunction()
