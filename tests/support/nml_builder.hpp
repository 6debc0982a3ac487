// Traktor collections for tests and benchmarks, as Traktor writes them: a head, the music
// folders, the COLLECTION with one ENTRY per track, and a playlist whose ENTRY elements only
// refer to tracks.
#pragma once

#include <string>

namespace cuewire::test {

inline std::string nmlLocation(const std::string& volume, const std::string& dir, const std::string& file) {
  return "<LOCATION DIR=\"" + dir + "\" FILE=\"" + file + "\" VOLUME=\"" + volume + "\" VOLUMEID=\"1a2b\"></LOCATION>";
}

// `artist` and `title` go in as written: escape what XML needs (&amp; &quot;).
inline std::string nmlEntry(const std::string& artist, const std::string& title, const std::string& location,
                            const std::string& more = "") {
  return "<ENTRY MODIFIED_DATE=\"2026/12/1\" TITLE=\"" + title + "\" ARTIST=\"" + artist + "\">" + location + more +
         "</ENTRY>\n";
}

inline std::string nmlCollection(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
         "<NML VERSION=\"19\"><HEAD COMPANY=\"www.native-instruments.com\" PROGRAM=\"Traktor\"></HEAD>\n"
         "<MUSICFOLDERS></MUSICFOLDERS>\n"
         "<COLLECTION ENTRIES=\"3\">\n" +
         entries +
         "</COLLECTION>\n"
         "<PLAYLISTS><NODE TYPE=\"FOLDER\" NAME=\"$ROOT\"><SUBNODES COUNT=\"1\"><NODE TYPE=\"PLAYLIST\" NAME=\"Set\">"
         "<PLAYLIST ENTRIES=\"1\" TYPE=\"LIST\"><ENTRY><PRIMARYKEY TYPE=\"TRACK\" KEY=\"C:/:Music/:a.mp3\"></PRIMARYKEY>"
         "</ENTRY></PLAYLIST></NODE></SUBNODES></NODE></PLAYLISTS>\n"
         "</NML>\n";
}

} // namespace cuewire::test
