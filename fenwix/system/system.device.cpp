// The device description and its INI reader.
#include "system/system.device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/paths.h"
#include "system/system.manager.h"

namespace fenwix {

// Loads the board description from an INI file into one static record, which the getters and
// setters below read and change. fcfg_open turns the file into comment-free lines; a lookup then
// runs find_section and find_key, which share the read position h->next and rewind it first, so
// lookups may come in any order. DeviceConfigOpenPath fills the record section by section and at
// the end counts the enabled cameras into this variable. Load before using the setters or
// load_device_drivers: a load clears the record, and the driver choice depends on it. Nothing here
// takes a lock.
uint8_t MAX_CAMERA_CHANNEL = 1;

namespace {

// Every load clears and refills this same object, so a pointer from GetDeviceConfig stays valid
// but sees the new contents.
DeviceConfig g_device{};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The characters that may follow a key for it to match.
bool ends_key(char c) {
  // The '\0' stands for the end of the line: find_key passes it when nothing follows the key.
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == '=';
}

void cut_comment(std::string* line) {
  size_t hash = line->find('#');
  size_t slashes = line->find("//");
  // npos is the largest size_t, so the smaller value is the earlier mark or the only one found.
  // For "k = 5 // 9", hash is npos and slashes is 6, which leaves "k = 5 ".
  size_t cut = hash < slashes ? hash : slashes;
  if (cut != std::string::npos) line->resize(cut);
}

bool read_all(const std::string& mapped, std::string* out) {
  // O_NONBLOCK keeps open from waiting when the path names a FIFO that has no writer.
  int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and the caller reports the reason of the failed read, so it is
      // saved across the call.
      int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Moves h->next past the header of `section`; false when there is none.
bool find_section(const char* section, FcfgHandle* h) {
  // Starting at the top makes each lookup independent of the one before. If two sections have the
  // same name, the first is found.
  h->next = 0;
  while (h->next < h->lines.size()) {
    // The index moves on before the test, so on a match it already points at the section's first
    // line, where find_key begins.
    const std::string& line = h->lines[h->next++];
    size_t open = line.find('[');
    if (open == std::string::npos) continue;
    size_t close = line.find(']', open + 1);
    // The name is compared exactly, blanks included: "[ S ]" is not S. Without a ']' it runs to
    // the end of the line.
    std::string name = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    if (name == section) return true;
  }
  return false;
}

// From the line after the section's header: the value text behind '=' of the
// key's line, or false when the section ends first or the key's line has no
// '='.
bool find_key(const char* key, FcfgHandle* h, std::string* value) {
  size_t klen = std::strlen(key);
  if (klen == 0) return false;
  while (h->next < h->lines.size()) {
    const std::string& line = h->lines[h->next++];
    // A line that holds both brackets ends the section, wherever in the line they stand.
    if (line.find('[') != std::string::npos && line.find(']') != std::string::npos) return false;
    size_t p = 0;
    while (p < line.size() && is_blank(line[p])) ++p;
    // p is at most the line's size and compare takes what is left there, so a blank or short line
    // just differs.
    if (line.compare(p, klen, key) != 0) continue;
    size_t after = p + klen;
    if (!ends_key(after < line.size() ? line[after] : '\0')) continue;
    size_t eq = line.find('=', after);
    // The first line with the key decides: after "k 5" a later "k = 6" is not tried.
    if (eq == std::string::npos) return false;
    *value = line.substr(eq + 1);
    return true;
  }
  return false;
}

// The attribute lets the compiler check the arguments against the format; GCC takes it in this
// place on a declaration, not on a definition.
void log_line(std::string* error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_line(std::string* error, const char* fmt, ...) {
  // Longer text is cut to 511 characters, on standard output and in *error alike.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fputs(buf, stdout);
  std::fflush(stdout);
  if (error) *error = buf;
}

DeviceCameraConfig& camera(int c) { return c == 0 ? g_device.frontCamera : g_device.rearCamera; }
const char* camera_name(int c) { return c == 0 ? "frontCamera" : "rearCamera"; }

// The casts keep the low bits, so 300 in an 8-bit field is stored as 44. A missing key gives 0 and
// a printed line, not an error. The caller reads `enable` itself.
void read_camera_keys(const char* section, DeviceCameraConfig* cam, FcfgHandle* h) {
  cam->sensorType = static_cast<uint8_t>(fcfg_get_int_or_zero(section, "sensorType", h));
  cam->width = static_cast<uint16_t>(fcfg_get_int_or_zero(section, "width", h));
  cam->height = static_cast<uint16_t>(fcfg_get_int_or_zero(section, "height", h));
  cam->maxFrameRate = static_cast<uint16_t>(fcfg_get_int_or_zero(section, "maxFrameRate", h));
  cam->supportResolution0 = static_cast<uint32_t>(fcfg_get_int_or_zero(section, "supportResolution0", h));
  cam->supportResolution1 = static_cast<uint32_t>(fcfg_get_int_or_zero(section, "supportResolution1", h));
  cam->supportResolution2 = static_cast<uint32_t>(fcfg_get_int_or_zero(section, "supportResolution2", h));
  cam->supportSubstream = static_cast<uint8_t>(fcfg_get_int_or_zero(section, "supportSubstream", h));
  cam->subWidth = static_cast<uint16_t>(fcfg_get_int_or_zero(section, "subWidth", h));
  cam->subHeight = static_cast<uint16_t>(fcfg_get_int_or_zero(section, "subHeight", h));
  cam->sedes = static_cast<uint8_t>(fcfg_get_int_or_zero(section, "sedes", h));
}

}  // namespace

// ---------------------------------------------------------------- INI reader

FcfgHandle* fcfg_open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  std::string text;
  if (!read_all(board::path(path), &text)) return nullptr;
  auto* h = new (std::nothrow) FcfgHandle;
  if (h == nullptr) {
    std::printf("%s:%d <alloc memory fail!>\n", "fcfg_open", __LINE__);
    errno = ENOMEM;
    return nullptr;
  }
  h->path = path;
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string::npos ? text.size() : lf;
    std::string line = text.substr(pos, end - pos);
    pos = lf == std::string::npos ? text.size() : lf + 1;
    ++number;
    // The CR goes before the length check, so a CR LF file may use the same 127 characters.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Measured before the comment is cut, so a long comment counts too: "# " and 140 dashes make
    // 142 characters and stop the reading.
    if (line.size() > kFcfgMaxLine) {
      // Nothing past an over-long line is trusted: it may be a cut or
      // corrupted file.
      h->long_line = number;
      h->long_length = line.size();
      break;
    }
    cut_comment(&line);
    h->lines.push_back(std::move(line));
  }
  return h;
}

void fcfg_close(FcfgHandle* h) { delete h; }

int fcfg_long_line(const FcfgHandle* h) { return h ? h->long_line : 0; }

int fcfg_has_section(const char* section, FcfgHandle* h) {
  if (h == nullptr || section == nullptr) return 0;
  return find_section(section, h) ? 1 : 0;
}

int fcfg_get_string(const char* section, const char* key, char* dest, size_t length, FcfgHandle* h) {
  if (h == nullptr || section == nullptr || key == nullptr) return 0;
  if (!find_section(section, h)) return 0;
  std::string value;
  if (!find_key(key, h, &value)) return -1;
  size_t b = 0;
  while (b < value.size() && is_blank(value[b])) ++b;
  size_t e = value.size();
  while (e > b && is_blank(value[e - 1])) --e;
  // Without a dest or a length the call only tests whether the key is there.
  if (dest != nullptr && length > 0) {
    size_t n = e - b < length ? e - b : length;
    // Zeroing first terminates a short text: "M1" in 32 bytes is followed by 30 zeros, while a
    // 40-character value fills all 32.
    std::memset(dest, 0, length);
    std::memcpy(dest, value.data() + b, n);
  }
  return 1;
}

int fcfg_get_int(const char* section, const char* key, int* out, FcfgHandle* h) {
  if (h == nullptr || section == nullptr || key == nullptr) return 0;
  if (!find_section(section, h)) return 0;
  std::string value;
  if (!find_key(key, h, &value)) return -1;
  size_t d = 0;
  while (d < value.size() && !(value[d] >= '0' && value[d] <= '9')) ++d;
  if (d == value.size()) return -2;
  // Base 0 takes the base from the prefix, and reading stops at the first character that does not
  // fit: "08" starts as octal and gives 0.
  unsigned long long v = std::strtoull(value.c_str() + d, nullptr, 0);
  // The low 32 bits are kept: 0x100000005 becomes 5. 0xFFFFFFFF becomes -1, which a cast back to
  // uint32_t restores.
  if (out) *out = static_cast<int>(static_cast<uint32_t>(v));
  return 1;
}

// A caller can't tell a stored 0 from a failed lookup; only the printed line shows the difference.
int fcfg_get_int_or_zero(const char* section, const char* key, FcfgHandle* h) {
  int v = 0;
  int rc = fcfg_get_int(section, key, &v, h);
  if (rc != 1) {
    std::printf("<\"%s:%s:%d\" is not exist!>\n", section, key, rc);
    return 0;
  }
  return v;
}

// ------------------------------------------------------- device description

DeviceConfig* DeviceConfigOpenPath(const char* path, std::string* error) {
  std::printf("%s::%d >> DeviceConfigOpen : filePath : %s\n", "DeviceConfigOpen", __LINE__, path);
  // Clearing first makes fields without a key, and keys the file leaves out, 0 instead of values
  // from an earlier load.
  std::memset(&g_device, 0, sizeof g_device);
  FcfgHandle* h = fcfg_open(path, "r");
  if (h == nullptr) {
    // Taken at once, because the printing below may change errno.
    int e = errno;
    // log_line overwrites its string, so the two lines are collected apart and joined for the
    // caller.
    std::string first, second;
    log_line(&first, "%s::%d >> There is no Device Config file!\n", "DeviceConfigOpen", __LINE__);
    log_line(&second, "%s::%d >> %s: %s\n", "DeviceConfigOpen", __LINE__, path, std::strerror(e));
    if (error) *error = first + second;
    return nullptr;
  }
  // The error returns below go through here, so the handle is freed; the record keeps what was
  // read so far.
  auto fail = [&](void) -> DeviceConfig* {
    fcfg_close(h);
    return nullptr;
  };
  // Checked before any lookup, since a section behind the long line would otherwise be reported as
  // missing.
  if (h->long_line != 0) {
    log_line(error, "%s::%d >> ERROR!! line %d of %s is too long (%zu characters, at most %zu)\n",
             "DeviceConfigOpen", __LINE__, h->long_line, path, h->long_length, kFcfgMaxLine);
    return fail();
  }
  if (!fcfg_has_section("DEVICE_INFO", h)) {
    log_line(error, "ERROR:: no section found! :%s\n", "DEVICE_INFO");
    return fail();
  }
  g_device.version = static_cast<uint32_t>(fcfg_get_int_or_zero("DEVICE_INFO", "version", h));
  // A missing version key reads as 0 and ends here as well; 100 is the lowest version accepted.
  if (g_device.version <= 99) {
    log_line(error, "%s::%d >> ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!\n", "DeviceConfigOpen", __LINE__);
    return fail();
  }
  // A missing name is no error: the field stays zero and its length is 0.
  if (fcfg_get_string("DEVICE_INFO", "modelName", g_device.modelName, sizeof g_device.modelName, h) != 1)
    std::printf("<\"%s:%s:%d\" is not exist!>\n", "DEVICE_INFO", "modelName", -1);
  g_device.mainChip = static_cast<uint8_t>(fcfg_get_int_or_zero("DEVICE_INFO", "mainChip", h));
  g_device.gSensor = static_cast<uint8_t>(fcfg_get_int_or_zero("DEVICE_INFO", "gSensor", h));
  g_device.GPS = static_cast<uint8_t>(fcfg_get_int_or_zero("DEVICE_INFO", "GPS", h));
  g_device.keyPad = static_cast<uint8_t>(fcfg_get_int_or_zero("DEVICE_INFO", "keyPad", h));
  g_device.liveDisplay = static_cast<uint8_t>(fcfg_get_int_or_zero("DEVICE_INFO", "liveDisplay", h));
  g_device.useDetectRearCam = static_cast<uint8_t>(fcfg_get_int_or_zero("DEVICE_INFO", "useDetectRearCam", h));
  g_device.autoBacklightOn = static_cast<uint8_t>(fcfg_get_int_or_zero("DEVICE_INFO", "autoBacklightOn", h));

  // Tested on its own, because fcfg_get_int_or_zero would turn a missing section into zeros.
  if (!fcfg_has_section("FRONT_CAMERA", h)) {
    log_line(error, "ERROR:: no section found! :%s\n", "FRONT_CAMERA");
    return fail();
  }
  g_device.frontCamera.enable = static_cast<uint8_t>(fcfg_get_int_or_zero("FRONT_CAMERA", "enable", h));
  // The keys of a disabled front camera stay 0 even if the file has them; the rear camera's are
  // read either way.
  if (g_device.frontCamera.enable != 0) read_camera_keys("FRONT_CAMERA", &g_device.frontCamera, h);

  if (!fcfg_has_section("REAR_CAMERA", h)) {
    log_line(error, "ERROR:: no section found! :%s\n", "REAR_CAMERA");
    return fail();
  }
  g_device.rearCamera.enable = static_cast<uint8_t>(fcfg_get_int_or_zero("REAR_CAMERA", "enable", h));
  read_camera_keys("REAR_CAMERA", &g_device.rearCamera, h);
  g_device.rearCamera.loadSenDependBoard =
      static_cast<uint8_t>(fcfg_get_int_or_zero("REAR_CAMERA", "loadSenDependBoard", h));

  if (!fcfg_has_section("NETWORK", h)) {
    log_line(error, "ERROR:: no section found! :%s\n", "NETWORK");
    return fail();
  }
  g_device.network.enable = static_cast<uint8_t>(fcfg_get_int_or_zero("NETWORK", "enable", h));
  g_device.network.networkType = static_cast<uint8_t>(fcfg_get_int_or_zero("NETWORK", "networkType", h));

  // Set only after all sections were found, so a failed load leaves the old count. Front and rear
  // give 2, either one alone gives 1.
  MAX_CAMERA_CHANNEL = 0;
  if (g_device.frontCamera.enable != 0) MAX_CAMERA_CHANNEL = 1;
  if (g_device.rearCamera.enable != 0) ++MAX_CAMERA_CHANNEL;
  std::printf("%s:%d ## MAX_CAMERA_CHANNEL : %d ##\n", "DeviceConfigOpen", __LINE__, MAX_CAMERA_CHANNEL);
  fcfg_close(h);
  if (error) error->clear();
  return &g_device;
}

DeviceConfig* DeviceConfigOpen(std::string* error) { return DeviceConfigOpenPath(kDeviceConfigPath, error); }

DeviceConfig* GetDeviceConfig() { return &g_device; }

uint8_t GetCameraEnable(int c) { return camera(c).enable; }
uint32_t GetCameraSupportResolution0(int c) { return camera(c).supportResolution0; }

void GetCameraSize(int c, int* width, int* height) {
  const DeviceCameraConfig& cam = camera(c);
  if (width) *width = cam.width;
  if (height) *height = cam.height;
  std::printf(">>>>> Get :: %s %dx%d\n", camera_name(c), cam.width, cam.height);
}

// camera() would take 3 as the rear camera; here an index other than 0 or 1 gives 0.
uint16_t GetCameraCapturePath(int c) {
  if (c == 0) return g_device.frontCamera.capturePath;
  if (c == 1) return g_device.rearCamera.capturePath;
  return 0;
}

uint8_t GetFrontSensorType() { return g_device.frontCamera.sensorType; }
uint8_t GetRearSensorType() { return g_device.rearCamera.sensorType; }
uint8_t GetUseDetectRearCam() { return g_device.useDetectRearCam; }
uint8_t GetNetworkEnable() { return g_device.network.enable; }

// Sets the flag alone: MAX_CAMERA_CHANNEL is not counted again, so a caller that adds a camera
// must see to it.
void SetCameraEnable(int c) {
  camera(c).enable = 1;
  std::printf(">>>>> %s enable = 1\n", camera_name(c));
}

void SetCameraSize(int c, int width, int height) {
  // Stored in 16 bits, so 65536 becomes 0; the line printed below shows the stored values.
  camera(c).width = static_cast<uint16_t>(width);
  camera(c).height = static_cast<uint16_t>(height);
  std::printf(">>>>> %s %dx%d\n", camera_name(c), camera(c).width, camera(c).height);
}

void SetCameraSupportResolution0(int c, uint32_t index) {
  camera(c).supportResolution0 = index;
  std::printf(">>>>> %s :supportResolution0 = %u\n", camera_name(c), index);
}

void SetCameraSupportResolution1(int c, uint32_t index) {
  camera(c).supportResolution1 = index;
  std::printf(">>>>> %s supportResolution1 = %u\n", camera_name(c), index);
}

size_t ModelNameLength() { return strnlen(g_device.modelName, sizeof g_device.modelName); }

// Writes no terminator, so the caller must use the returned length. With a null dest it only
// returns the length.
size_t CopyModelName(char* dest) {
  size_t n = ModelNameLength();
  if (dest) std::memcpy(dest, g_device.modelName, n);
  return n;
}

// Runs insmod ten times in a fixed order: two sensor modules, four capture modules, three vpu
// modules and the mux module last. The returned 1 is fixed and carries no result of these
// commands.
int load_device_drivers() {
  static const char* kDir = "/nand1/driver_files/";
  // kDir is static, so the lambda can use it without a capture. A null arg adds no third word to
  // the command.
  auto insmod = [](const char* module, const char* arg) {
    std::vector<std::string> argv{"insmod", std::string(kDir) + module};
    if (arg) argv.emplace_back(arg);
    run_system_command(argv);
  };
  insmod("nc_sensor_front_NVP242X_drv.ko", nullptr);
  std::printf(">>>>> [%s:%d] Load sensor NVP242X[front] <<<<<\n", "load_device_drivers", __LINE__);
  insmod("nc_sensor_rear_OV10633_drv.ko", nullptr);
  std::printf(">>>>> [%s:%d] Load sensor OV10633[rear] <<<<<\n", "load_device_drivers", __LINE__);
  for (const char* m : {"nc_capture0_drv.ko", "nc_capture1_drv.ko", "nc_capture2_drv.ko", "nc_capture3_drv.ko",
                        "vpu_manager.ko", "vpu_encoder.ko", "vpu_decoder.ko"})
    insmod(m, nullptr);
  if (g_device.liveDisplay == 4) {
    insmod("nc_mux_drv.ko", "cvbs_gui=1");
    std::printf(">>>>> [%s:%d] Only CVBS on/off and CVBS GUI <<<<<\n", "load_device_drivers", __LINE__);
  } else {
    insmod("nc_mux_drv.ko", nullptr);
    std::printf(">>>>> [%s:%d] LCD on/off and LCD GUI and CVBS on/off and Not CVBS GUI <<<<<\n",
                "load_device_drivers", __LINE__);
  }
  std::printf(">>>>> There are drivers in NAND dir [%s:%d] load drivers.\n", "load_device_drivers", __LINE__);
  return 1;
}

}  // namespace fenwix
