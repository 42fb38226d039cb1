// The text of a caught exception: what() of a std::exception, "unknown error" for anything else.
#pragma once

#include <exception>
#include <string>

namespace kavro {

inline std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace kavro
