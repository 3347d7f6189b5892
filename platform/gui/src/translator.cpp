// Translator and theme manager: translations per theme folder, read from
// share/themes/<folder>/translation.xml.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core.h"
#include "mmswindowmanager.h"

namespace {

// Turns text keys into the words of the chosen language and keeps the name of the current theme.
// Setting a language reads a whole new table and swaps it in under the translator's mutex, so a
// reader sees either the old table or the new one. A key without an entry is returned unchanged,
// and both setters mark the screen dirty so that it is drawn again.
std::string prop(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return "";
  std::string s(reinterpret_cast<char*>(v));
  xmlFree(v);
  return s;
}

// <translation><text key="K" value="V"/>...</translation>
bool load_table(const std::string& file, std::map<std::string, std::string>* out) {
  // A missing file is reported only by the return value, while a malformed one is also logged.
  if (::access(file.c_str(), R_OK) != 0) return false;
  xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    std::fprintf(stderr, "[MMSTranslator] %s: not well-formed\n", file.c_str());
    return false;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  for (xmlNode* n = root ? root->children : nullptr; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "text") != 0) continue;
    std::string k = prop(n, "key");
    // A repeated key takes the last value. A missing value attribute stores an empty string, so
    // that text appears blank and not as its key.
    if (!k.empty()) (*out)[k] = prop(n, "value");
  }
  xmlFreeDoc(doc);
  return true;
}

}  // namespace

std::string MMSTranslator::folderOf(int code) {
  switch (code) {
    case 1: return "Korea";
    case 3: return "Japan";
    case 12: return "China";
    case 16: return "Russia";
    // Codes without a folder of their own, such as 2, share this one.
    default: return "default";
  }
}

void MMSTranslator::setTargetLang(int code) {
  std::map<std::string, std::string> t;
  // Read before locking, so translations are not held up by the disk. If loading fails the table
  // stays empty and keys are shown as they are, yet the language code is still taken over.
  load_table(gui::config().themes_dir + "/" + folderOf(code) + "/translation.xml", &t);
  {
    std::lock_guard<std::mutex> lk(m_);
    lang_ = code;
    table_ = std::move(t);
  }
  // Called once m_ is free: widget_line translates while holding the scene lock, so scene code
  // should not be entered with m_ held.
  gui::mark_dirty();
}

int MMSTranslator::getTargetLang() const {
  std::lock_guard<std::mutex> lk(m_);
  return lang_;
}

std::string MMSTranslator::translate(const std::string& key) const {
  std::lock_guard<std::mutex> lk(m_);
  auto it = table_.find(key);
  return it == table_.end() ? key : it->second;
}

bool MMSThemeManager::setTheme(const std::string& name) {
  struct stat st;
  const std::string dir = gui::config().themes_dir + "/" + name;
  // A slash or ".." could lead out of the themes directory. The folder must also exist, otherwise
  // the old theme stays.
  if (name.empty() || name.find('/') != std::string::npos || name == ".." ||
      ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  {
    std::lock_guard<std::mutex> lk(m_);
    name_ = name;
  }
  gui::mark_dirty();
  return true;
}

std::string MMSThemeManager::getThemeName() const {
  std::lock_guard<std::mutex> lk(m_);
  return name_;
}

std::string MMSThemeManager::getThemePath() const { return gui::config().themes_dir + "/" + getThemeName() + "/"; }

std::string gui::translate(const std::string& key) {
  return MMSWindowManager::instance()->getTranslator()->translate(key);
}
