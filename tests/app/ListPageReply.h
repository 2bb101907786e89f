// A list page of the built-in site with one entry, "<ip> 8080 HTTP Somewhere", as a whole reply.
#pragma once

#include "ScriptedHttpServer.h"

#include <string>
#include <string_view>

inline std::string ListPageReply(std::string_view ip)
{
    return HttpReply(200, "OK",
                     "<article><ul><li><div class=\"ip\">" + std::string(ip) +
                         "</div><div class=\"port\">8080</div><div class=\"type\">HTTP</div>"
                         "<div class=\"addr\">Somewhere</div></li></ul></article>",
                     "Content-Type: text/html; charset=utf-8\r\n");
}
