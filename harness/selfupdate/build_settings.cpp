// Build settings: kept in one small file so changing them rebuilds little.
namespace qx::selfupdate {

extern const char* const kBuiltinBase;
extern const char* const kBuiltinKey;

const char* const kBuiltinBase = QX_DOWNLOAD_BASE;
const char* const kBuiltinKey = QX_RELEASE_PUBKEY;

}  // namespace qx::selfupdate
