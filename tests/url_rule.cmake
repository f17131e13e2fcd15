# The configure-time address rule against a table of cases: cmake -P tests/url_rule.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/url_rule.cmake)

# kind | address | allowed
set(cases
  "BASE|https://blob.example|TRUE"
  "BASE|HTTPS://Blob.Example:8443|TRUE"
  "BASE|http://127.0.0.1:18765|TRUE"
  "BASE|http://localhost|TRUE"
  "BASE|http://[::1]:9|TRUE"
  "BASE|https://blob.example/|FALSE"
  "BASE|https://blob.example/apk|FALSE"
  "BASE|http://blob.example|FALSE"
  "BASE|https://user@blob.example|FALSE"
  "PAGE|https://www.example.org/download|TRUE"
  "PAGE|https://example.org|TRUE"
  "PAGE|https://example.org/get?os=windows#latest|TRUE"
  "PAGE|http://127.0.0.1:18765/download|TRUE"
  "PAGE|http://127.255.0.9/download|TRUE"
  "PAGE|http://LOCALHOST:80/download|TRUE"
  "PAGE|http://[::1]/download|TRUE"
  "PAGE|http://example.org/download|FALSE"
  "PAGE|http://10.0.0.1/download|FALSE"
  "PAGE|http://127.0.0.1.evil.example/download|FALSE"
  "PAGE|http://127.0.0.256/download|FALSE"
  "PAGE|http://localhost.evil.example/|FALSE"
  "PAGE|http://127.0.0.1:80@evil.example/|FALSE"
  "PAGE|https://user@example.org/download|FALSE"
  "PAGE|https://example.org/a b|FALSE"
  "PAGE|https://example.org/\"quoted|FALSE"
  "PAGE|ftp://127.0.0.1/download|FALSE"
  "PAGE|file:///etc/passwd|FALSE"
  "PAGE|https:///download|FALSE"
  "PAGE||FALSE")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 kind)
  list(GET fields 1 url)
  list(GET fields 2 want)
  vek_url_allowed(got "${url}" ${kind})
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${kind} \"${url}\": allowed is ${got}, want ${want}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} address case(s) wrong")
endif()
