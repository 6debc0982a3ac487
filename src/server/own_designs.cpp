#include "server/own_designs.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/config.hpp"
#include "core/config_keys.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {
namespace {

namespace fs = std::filesystem;

struct Kind {
  std::string_view ending;
  std::string_view type;
};
constexpr std::array<Kind, 12> kKinds{{{".html", "text/html; charset=utf-8"},
                                       {".css", "text/css; charset=utf-8"},
                                       {".png", "image/png"},
                                       {".jpg", "image/jpeg"},
                                       {".jpeg", "image/jpeg"},
                                       {".gif", "image/gif"},
                                       {".webp", "image/webp"},
                                       {".svg", "image/svg+xml"},
                                       {".woff2", "font/woff2"},
                                       {".woff", "font/woff"},
                                       {".ttf", "font/ttf"},
                                       {".otf", "font/otf"}}};

const Kind* kindOf(std::string_view name) {
  const std::string lower = text::toLower(name);
  for (const Kind& k : kKinds) {
    if (lower.size() > k.ending.size() && std::string_view(lower).ends_with(k.ending)) {
      return &k;
    }
  }
  return nullptr;
}

// A name of a file directly in the folder: letters, digits, "-", "_" and ".", never first a
// dot (hidden, or a way up), at most 100.
bool isFileName(std::string_view name) {
  return !name.empty() && name.size() <= 100 && name.front() != '.' && name.find("..") == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_' || ch == '.';
         });
}

// The file's path when it is a plain file of the folder (no link) within the limit.
std::expected<fs::path, std::string> plainFile(std::string_view name) {
  if (!isFileName(name) || kindOf(name) == nullptr) {
    return std::unexpected("not a name of the overlays folder");
  }
  const fs::path path = overlaysFolder() / platform::pathFromText(name);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() != fs::file_type::regular) {
    return std::unexpected("no plain file");
  }
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxOwnFileBytes) {
    return std::unexpected("larger than " + std::to_string(kMaxOwnFileBytes) + " bytes");
  }
  return path;
}

std::string stampOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return "-";
  }
  const auto time = fs::last_write_time(path, ec);
  return std::to_string(size) + "@" + std::to_string(ec ? 0 : time.time_since_epoch().count());
}

std::string answer(std::string_view status, std::string_view type, std::string_view csp, const std::string& body) {
  std::string out = "HTTP/1.0 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: ";
  out += csp;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

} // namespace

std::vector<std::string> ownDesigns() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(overlaysFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathText(it->path().filename());
    if (name.size() > 5 && name.ends_with(".html")) {
      const std::string design = name.substr(0, name.size() - 5);
      if (isDesignName(design) && plainFile(name)) {
        out.push_back(design);
      }
    }
    if (out.size() == 100) {
      break; // a page lists no more
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool isOwnDesign(std::string_view name) { return isDesignName(name) && plainFile(std::string(name) + ".html").has_value(); }

std::expected<OwnFile, std::string> ownFile(std::string_view name) {
  auto path = plainFile(name);
  if (!path) {
    return std::unexpected(path.error());
  }
  auto bytes = platform::readWholeFile(*path);
  if (!bytes || bytes->size() > kMaxOwnFileBytes) {
    return std::unexpected(bytes ? "grew past the limit" : bytes.error().reason);
  }
  return OwnFile{std::string(kindOf(name)->type), std::move(*bytes)};
}

std::optional<std::string> ownDesignAnswer(std::string_view name) {
  if (!isDesignName(name)) {
    return std::nullopt;
  }
  auto page = ownFile(std::string(name) + ".html");
  if (!page) {
    return std::nullopt;
  }
  // The runtime first, so the design's own script finds `cuewire` and a failing one cannot
  // keep the placeholders from their tracks; the name is a design name: no quote, no markup.
  std::string first = "<script>window.cuewireDesign = \"" + std::string(name) + "\";\n";
  first += ownDesignRuntime();
  first += "</script>\n";
  if (plainFile(std::string(name) + ".css")) {
    first += "<link rel=\"stylesheet\" href=\"/overlays/" + std::string(name) + ".css\">\n";
  }
  std::string& html = page->bytes;
  const std::string lower = text::toLower(html);
  std::size_t at = 0;
  if (const auto head = lower.find("<head"); head != std::string::npos) {
    if (const auto end = lower.find('>', head); end != std::string::npos) {
      at = end + 1;
    }
  }
  html.insert(at, first);
  return answer("200 OK", "text/html; charset=utf-8",
                "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' http: https: data:; font-src 'self' data:; connect-src 'self'",
                html);
}

std::string ownFileAnswer(std::string_view name) {
  auto file = ownFile(name);
  if (!file) {
    return "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }
  // A design's page is opened as /overlay?design=NAME; its other files run nothing of their own.
  return answer("200 OK", file->type, "default-src 'none'; style-src 'unsafe-inline'", file->bytes);
}

std::map<std::string, std::string> ownDesignStamps() {
  // A picture or font may be any design's: a change of one counts for all of them.
  std::string shared;
  std::error_code ec;
  for (fs::directory_iterator it(overlaysFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathText(it->path().filename());
    if (const Kind* k = kindOf(name); k != nullptr && k->ending != ".html" && k->ending != ".css") {
      shared += name + "=" + stampOf(it->path()) + " ";
    }
  }
  std::map<std::string, std::string> out;
  for (const std::string& design : ownDesigns()) {
    out[design] = stampOf(overlaysFolder() / (design + ".html")) + " " +
                  stampOf(overlaysFolder() / (design + ".css")) + " " + shared;
  }
  return out;
}

} // namespace cuewire
