// Sources files of the tests: the one the program writes on first start, byte for byte, and one
// written by hand.
#pragma once

#include <string>

inline const std::string DefaultBytes =
    "# 青鸾盒的代理列表来源，每行一个：<类型> <地址>。类型为 http、socks4 或 socks5；"
    "地址为 http(s):// 网址或本地文件，可用“ | ”隔开备用地址（镜像），依次尝试到有一个成功为止；"
    "行首加 # 即停用。\n"
    "http https://raw.githubusercontent.com/TheSpeedX/PROXY-List/master/http.txt"
    " | https://cdn.jsdelivr.net/gh/TheSpeedX/PROXY-List@master/http.txt\n"
    "socks4 https://raw.githubusercontent.com/TheSpeedX/PROXY-List/master/socks4.txt"
    " | https://cdn.jsdelivr.net/gh/TheSpeedX/PROXY-List@master/socks4.txt\n"
    "socks5 https://raw.githubusercontent.com/TheSpeedX/PROXY-List/master/socks5.txt"
    " | https://cdn.jsdelivr.net/gh/TheSpeedX/PROXY-List@master/socks5.txt\n"
    "http https://raw.githubusercontent.com/monosans/proxy-list/main/proxies/http.txt"
    " | https://cdn.jsdelivr.net/gh/monosans/proxy-list@main/proxies/http.txt\n"
    "socks4 https://raw.githubusercontent.com/monosans/proxy-list/main/proxies/socks4.txt"
    " | https://cdn.jsdelivr.net/gh/monosans/proxy-list@main/proxies/socks4.txt\n"
    "socks5 https://raw.githubusercontent.com/monosans/proxy-list/main/proxies/socks5.txt"
    " | https://cdn.jsdelivr.net/gh/monosans/proxy-list@main/proxies/socks5.txt\n"
    "http https://api.proxyscrape.com/v2/?request=displayproxies&protocol=http\n"
    "socks4 https://api.proxyscrape.com/v2/?request=displayproxies&protocol=socks4\n"
    "socks5 https://api.proxyscrape.com/v2/?request=displayproxies&protocol=socks5\n";

// Written by hand: a byte order mark, CRLF and LF mixed, tabs, comments, a disabled source,
// unreadable lines, and no line end at the very end.
inline const std::string HandEdited = "\xEF\xBB\xBF# my lists\r\n"
                                      "http https://a.example/list.txt\r\n"
                                      "\r\n"
                                      "#socks5 https://b.example:8443/s5?x=1\r\n"
                                      "ftp ftp://c.example/\r\n"
                                      "  socks4\t/srv/lists/my socks4.txt  \n"
                                      "# just a note\r\n"
                                      "http http://:80/\r\n"
                                      "socks5 file:///srv/lists/s5.txt";
