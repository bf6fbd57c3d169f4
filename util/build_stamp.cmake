# Writes OUTPUT, the source of build_id() and build_time() (util/build_stamp.hpp): the id is the
# first 16 hexadecimal digits of a SHA-256 over the configuration line and the path and SHA-256 of
# every file that INPUTS lists (its first line the configuration, then one source per line); the
# time is now, in UTC (SOURCE_DATE_EPOCH, when set, gives it instead, as a reproducible package
# build wants). Run by the build whenever one of those files changes.
#   cmake -DINPUTS=FILE -DOUTPUT=FILE -P build_stamp.cmake
file(STRINGS "${INPUTS}" lines)
list(POP_FRONT lines configuration)
set(digest_input "${configuration}\n")
foreach(source IN LISTS lines)
  file(SHA256 "${source}" source_digest)
  get_filename_component(name "${source}" NAME)
  get_filename_component(folder "${source}" DIRECTORY)
  get_filename_component(folder "${folder}" NAME)
  string(APPEND digest_input "${folder}/${name} ${source_digest}\n")
endforeach()
string(SHA256 digest "${digest_input}")
string(SUBSTRING "${digest}" 0 16 id)
string(TIMESTAMP stamped "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}" "// Written by util/build_stamp.cmake at each build whose sources changed.
#include \"util/build_stamp.hpp\"

namespace dossierxml {
namespace {

// The mark and the id as one text, so that the file of a build carries them side by side.
[[gnu::used]] constexpr char kStamp[] = \"dossierxml build id ${id}\";

}  // namespace

const char* build_id() noexcept {
    return kStamp + kBuildIdMark.size();
}

const char* build_time() noexcept {
    return \"${stamped}\";
}

}  // namespace dossierxml
")
