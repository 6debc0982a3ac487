# Turns a file into C++ source at build time, so the program never reads it from disk:
#   cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DHEADER=name.hpp -DFUNCTION=name -P Embed.cmake
# The generated source defines `std::string_view FUNCTION()` in namespace cuewire.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Generated from ${INPUT} at build time; edit that file instead.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace cuewire {\nnamespace {\n\n"
  "constexpr unsigned char kBytes[${size}] = {\n  ${bytes}\n};\n\n"
  "} // namespace\n\n"
  "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }\n\n"
  "} // namespace cuewire\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
