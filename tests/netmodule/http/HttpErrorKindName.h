// The name of an HttpError kind, so that a failed expectation says which error arrived.
#pragma once

#include "HttpClient.h"

inline const char* KindName(HttpError::Kind kind)
{
    switch (kind) {
    case HttpError::Kind::Resolve:
        return "Resolve";
    case HttpError::Kind::Connect:
        return "Connect";
    case HttpError::Kind::Timeout:
        return "Timeout";
    case HttpError::Kind::Status:
        return "Status";
    case HttpError::Kind::Malformed:
        return "Malformed";
    case HttpError::Kind::TooLarge:
        return "TooLarge";
    case HttpError::Kind::Other:
        return "Other";
    }
    return "?";
}
