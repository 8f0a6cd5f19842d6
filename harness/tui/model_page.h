// The model page: `qx model` without arguments on a terminal. A small
// full-screen page that lists the providers of the settings file, adds
// one, shows a provider's models (fetched live and merged into the
// settings), adds a model by hand, picks the default model and deletes a
// provider. Every change is saved at once.
//
// ModelPage is the page's state and logic without a terminal: keys in,
// lines out, settings reached through the functions it is given. Every
// change loads the file afresh, applies itself and saves, so keys the
// program does not know stay; a file that cannot be read is never
// overwritten (the change fails with "保存失败: …"). The API key being
// typed is shown as a mask and its last four characters only.
//
// A ModelPage belongs to one thread (the page's loop); fetches run on
// threads of RunModelPage and come back through OnFetched on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/config/config.h"
#include "harness/term/input.h"
#include "harness/tui/editor.h"

namespace qx::tui {

struct FetchResult {
  uint64_t id = 0;
  std::string provider;
  std::vector<std::string> models;
  std::string err;  // empty on success
};

struct ModelPageDeps {
  std::function<base::Result<config::Settings>()> load;
  // Reads the file as it is now, applies the change and writes the result
  // (config::Update).
  std::function<base::Status(const std::function<base::Status(config::Settings&)>&)> update;
  // Starts fetching the models of provider `name`; the result comes back
  // through OnFetched with the same id.
  std::function<void(uint64_t id, const std::string& name, const config::Provider& p)> fetch;
};

class ModelPage {
 public:
  enum class View { kProviders, kModels, kInputModel, kDeleteConfirm, kAddProvider };

  explicit ModelPage(ModelPageDeps deps);

  void Key(const term::KeyEv& k);
  void Paste(std::string_view text);
  void OnFetched(const FetchResult& r);
  bool Quit() const { return quit_; }

  struct Painted {
    std::vector<std::string> lines;
    int cursor_row = -1;  // -1: hidden
    int cursor_col = 0;
  };
  Painted Paint(int width, int height) const;

  // Read by tests.
  View CurrentView() const { return view_; }
  int Selected() const { return sel_; }
  const std::string& Message() const { return msg_; }
  const std::vector<std::string>& Shown() const { return models_; }
  bool Fetching() const { return fetching_; }

 private:
  struct Field {
    std::string label;
    Editor ed{"", Editor::Kind::kLine};
    bool secret = false;
  };

  std::vector<std::string> Names() const;
  std::string Current() const;
  // Loads the file, applies `change` and saves; on success the page's copy
  // is the saved settings.
  base::Status Change(const std::function<void(config::Settings&)>& change);
  void StartFetch();
  void OpenForm(std::vector<Field> fields);
  void EditField(const term::KeyEv& k);
  void ProvidersKey(const term::KeyEv& k);
  void ModelsKey(const term::KeyEv& k);
  void InputModelKey(const term::KeyEv& k);
  void DeleteKey(const term::KeyEv& k);
  void FormKey(const term::KeyEv& k);
  void Submit();
  std::string FieldLine(const Field& f, int room, int* cursor) const;

  ModelPageDeps deps_;
  config::Settings settings_;
  View view_ = View::kProviders;
  int prov_ = 0;
  int sel_ = 0;
  std::vector<std::string> models_;
  bool fetching_ = false;
  uint64_t fetch_id_ = 0;
  std::string fetch_err_;
  std::vector<Field> fields_;
  int focus_ = 0;
  std::string msg_;
  bool quit_ = false;
};

// Runs the page on the terminal (standard input and output) until the user
// leaves. Fails only when the screen cannot start ("进入全屏失败: …").
base::Status RunModelPage();

}  // namespace qx::tui
