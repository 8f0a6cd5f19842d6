/*
 * Shows a full-screen page for managing model providers: listing, adding and deleting them,
 * fetching their models and choosing the default. ModelPage holds the state and does no terminal
 * work itself: keys, pastes and fetch results change it, and Paint turns it into lines and a caret
 * position. Edits go through Change, which saves first and only then updates the settings shown.
 * RunModelPage connects it to the terminal on one thread, while Fetcher makes the network calls on
 * others and returns their results through a queue.
 */
#include "harness/tui/model_page.h"

#include <algorithm>
#include <list>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/llm/client.h"
#include "harness/term/screen.h"
#include "harness/term/text.h"
#include "harness/tui/view.h"
#include "harness/tui/style.h"

namespace qx::tui {
namespace {

using style::kDim;
using style::kBold;
using style::kRed;
using style::kReset;
using style::kPointer;
using style::Repeat;

constexpr auto kFetchTimeout = std::chrono::seconds(15);
constexpr std::string_view kAddRow = "＋ 添加提供商";
// The order matters: ModelsKey treats the rows after the n models as n, n + 1 and n + 2 in this
// order, and OnFetched counts three extra rows.
constexpr const char* kActions[] = {"⟳ 重新获取（以服务端为准）", "✎ 输入模型名",
                                    "🗑 删除这个提供商"};

std::string Styled(std::string_view sgr, std::string_view s) {
  return fmt::format("{}{}{}", sgr, s, kReset);
}

// The key as the page shows it: never more than its last four characters.
std::string Masked(const std::u32string& key) {
  if (key.empty()) return "";
  std::string out = "••••";
  // A key of four characters or fewer shows only the dots, since its tail would be the whole key.
  // "abcdef" gives the dots and then "cdef".
  if (key.size() > 4) {
    for (size_t i = key.size() - 4; i < key.size(); ++i) base::AppendRune(out, key[i]);
  }
  return out;
}

}  // namespace

ModelPage::ModelPage(ModelPageDeps deps) : deps_(std::move(deps)) {
  // Unreadable settings show as empty; Change refuses to save over them.
  if (auto s = deps_.load(); s) settings_ = std::move(*s);
}

// The order of this list gives the provider rows their numbers, so prov_ and the provider view's
// sel_ are only meaningful against it. Adding or deleting a provider can shift them.
std::vector<std::string> ModelPage::Names() const { return settings_.SortedProviderNames(); }

// Gives an empty name when prov_ points at no provider, for example after the last one was
// deleted.
std::string ModelPage::Current() const {
  auto names = Names();
  if (prov_ < 0 || prov_ >= static_cast<int>(names.size())) return "";
  return names[static_cast<size_t>(prov_)];
}

// Applies the edit to the settings that the update passes in, not to the page's own copy. The
// edited result is copied out and replaces settings_ only after the update succeeds, so a failed
// save leaves the page showing what it had before.
base::Status ModelPage::Change(const std::function<void(config::Settings&)>& change) {
  config::Settings result;
  auto st = deps_.update([&](config::Settings& s) {
    change(s);
    result = s;
    return base::Ok();
  });
  if (!st) return st;
  settings_ = std::move(result);
  return base::Ok();
}

void ModelPage::StartFetch() {
  std::string name = Current();
  auto it = settings_.providers.find(name);
  if (it == settings_.providers.end()) return;
  fetching_ = true;
  fetch_err_.clear();
  // The new number makes results of earlier fetches stale. Those requests are not stopped;
  // OnFetched drops their results when they arrive.
  ++fetch_id_;
  if (deps_.fetch) deps_.fetch(fetch_id_, name, it->second);
}

void ModelPage::OnFetched(const FetchResult& r) {
  // An older fetch, superseded by a newer one, is ignored.
  if (r.id != fetch_id_) return;
  fetching_ = false;
  if (!r.err.empty()) {
    fetch_err_ = r.err;
    return;
  }
  std::vector<std::string> merged;
  auto st = Change([&](config::Settings& s) {
    auto it = s.providers.find(r.provider);
    // The provider may have been deleted while the request ran, and it must not come back because
    // of a late result.
    if (it == s.providers.end()) return;
    // The server's models come first in its order, then the saved ones it did not list, so names
    // typed by hand survive. With b and c from the server and a and b saved, the result is b, c,
    // a.
    merged = r.models;
    for (const std::string& m : it->second.models) {
      if (std::find(merged.begin(), merged.end(), m) == merged.end()) merged.push_back(m);
    }
    it->second.models = merged;
  });
  if (!st) {
    msg_ = "保存失败: " + st.error().Message();
    return;
  }
  // The models are saved under the provider they were fetched for, but the visible list changes
  // only if that provider is still the current one.
  if (r.provider == Current()) {
    models_ = std::move(merged);
    int rows = static_cast<int>(models_.size()) + 3;
    // sel_ is shared between views and counts providers in the provider list, so it is fitted to
    // the model rows only while those are shown.
    if (view_ == View::kModels) sel_ = std::clamp(sel_, 0, rows - 1);
  }
}

void ModelPage::OpenForm(std::vector<Field> fields) {
  fields_ = std::move(fields);
  focus_ = 0;
}

void ModelPage::EditField(const term::KeyEv& k) {
  if (fields_.empty()) return;
  Editor& ed = fields_[static_cast<size_t>(focus_)].ed;
  // The fields have no command mode: "!" is text.
  if (ed.Key(k) == Editor::KeyResult::kToggleMode) ed.Insert("!");
}

void ModelPage::Paste(std::string_view text) {
  // The view is checked as well as the fields, because leaving the model name input does not clear
  // fields_.
  if ((view_ == View::kAddProvider || view_ == View::kInputModel) && !fields_.empty()) {
    fields_[static_cast<size_t>(focus_)].ed.Insert(text);
  }
}

void ModelPage::Key(const term::KeyEv& k) {
  // Checked before the view gets the key, so it quits even while a text field is being edited.
  if (k.name == "ctrl+c") {
    quit_ = true;
    return;
  }
  switch (view_) {
    case View::kProviders:
      return ProvidersKey(k);
    case View::kModels:
      return ModelsKey(k);
    case View::kInputModel:
      return InputModelKey(k);
    case View::kDeleteConfirm:
      return DeleteKey(k);
    case View::kAddProvider:
      return FormKey(k);
  }
}

void ModelPage::ProvidersKey(const term::KeyEv& k) {
  const int n = static_cast<int>(Names().size());
  if (k.name == "up") {
    sel_ = std::max(sel_ - 1, 0);
  } else if (k.name == "down") {
    // The limit is n, not n - 1, because the row after the last provider is the one for adding.
    sel_ = std::min(sel_ + 1, n);
  } else if (k.name == "q" || k.name == "esc") {
    quit_ = true;
  } else if (k.name == "enter") {
    if (sel_ >= n) {
      std::vector<Field> f(3);
      f[0].label = "名称（如 deepseek）";
      f[1].label = "base_url（如 https://api.deepseek.com/v1）";
      f[2].label = "api_key（可空）";
      f[2].secret = true;
      OpenForm(std::move(f));
      view_ = View::kAddProvider;
      return;
    }
    // prov_ has to be set before Current is used below. It also remembers the row, since sel_ now
    // starts again in the model list and Esc restores it from here.
    prov_ = sel_;
    view_ = View::kModels;
    sel_ = 0;
    // Shows the saved models at once, so the list can be used while the fetch is still running.
    models_ = settings_.providers[Current()].models;
    StartFetch();
  }
}

// Rows below n are models and the three after them are actions. With two models, 0 and 1 set the
// default, 2 fetches again, 3 opens the name input and 4 asks about deletion.
void ModelPage::ModelsKey(const term::KeyEv& k) {
  const int n = static_cast<int>(models_.size());
  if (k.name == "up") {
    sel_ = std::max(sel_ - 1, 0);
  } else if (k.name == "down") {
    sel_ = std::min(sel_ + 1, n + 2);
  } else if (k.name == "r") {
    StartFetch();
  } else if (k.name == "esc") {
    // Leaving does not cancel a running fetch; its result is still saved if no newer one was
    // started.
    view_ = View::kProviders;
    sel_ = prov_;
  } else if (k.name == "enter") {
    if (sel_ < n) {
      // The default is stored as provider and model joined by a slash, the form that the deletion
      // and the star in the provider list match against.
      const std::string def = Current() + "/" + models_[static_cast<size_t>(sel_)];
      auto st = Change([&](config::Settings& s) { s.default_model = def; });
      if (!st) {
        msg_ = "保存失败: " + st.error().Message();
        return;
      }
      msg_ = "已设默认: " + def;
      // Choosing a default ends the page, but only once it is saved; a failed save stays here with
      // the message.
      quit_ = true;
    } else if (sel_ == n) {
      StartFetch();
    } else if (sel_ == n + 1) {
      std::vector<Field> f(1);
      f[0].label = "模型名";
      OpenForm(std::move(f));
      view_ = View::kInputModel;
    } else {
      view_ = View::kDeleteConfirm;
    }
  }
}

void ModelPage::InputModelKey(const term::KeyEv& k) {
  if (k.name == "esc") {
    view_ = View::kModels;
  } else if (k.name == "enter") {
    std::string name(base::TrimSpace(fields_[0].ed.Value()));
    // A blank name is not an error: Enter then just returns to the list without saving.
    if (!name.empty()) {
      const std::string prov = Current();
      auto st = Change([&](config::Settings& s) {
        auto it = s.providers.find(prov);
        if (it != s.providers.end()) it->second.AddModel(name);
      });
      if (!st) {
        msg_ = "保存失败: " + st.error().Message();
      } else {
        if (std::find(models_.begin(), models_.end(), name) == models_.end()) {
          models_.push_back(name);
        }
        // Sorts the whole visible list, including models that a fetch had put in the server's
        // order.
        std::sort(models_.begin(), models_.end());
      }
    }
    view_ = View::kModels;
  } else {
    EditField(k);
  }
}

void ModelPage::DeleteKey(const term::KeyEv& k) {
  if (k.name == "y" || k.name == "Y") {
    const std::string prov = Current();
    auto st = Change([&](config::Settings& s) {
      s.providers.erase(prov);
      // The slash keeps the match to the whole name: deleting "ab" clears a default of "ab/m" but
      // leaves "abc/m". Without this the default would go on naming a deleted provider.
      if (s.default_model.starts_with(prov + "/")) s.default_model.clear();
    });
    if (!st) {
      msg_ = "保存失败: " + st.error().Message();
      view_ = View::kModels;
      return;
    }
    view_ = View::kProviders;
    // The row numbers have changed with the deletion, so both indexes go back to the first row.
    sel_ = 0;
    prov_ = 0;
  } else if (k.name == "n" || k.name == "N" || k.name == "esc") {
    view_ = View::kModels;
  }
}

void ModelPage::FormKey(const term::KeyEv& k) {
  const int n = static_cast<int>(fields_.size());
  if (k.name == "up" || k.name == "shift+tab") {
    focus_ = std::max(focus_ - 1, 0);
  } else if (k.name == "down" || k.name == "tab") {
    focus_ = std::min(focus_ + 1, n - 1);
  } else if (k.name == "esc") {
    // Drops the typed text, including a key, so reopening the form starts empty.
    fields_.clear();
    view_ = View::kProviders;
  } else if (k.name == "enter") {
    // Enter steps through the fields and submits only from the last one, so reaching Submit by
    // Enter takes three presses from the top.
    if (focus_ < n - 1) {
      ++focus_;
    } else {
      Submit();
    }
  } else {
    EditField(k);
  }
}

void ModelPage::Submit() {
  std::string name(base::TrimSpace(fields_[0].ed.Value()));
  std::string url(base::TrimSpace(fields_[1].ed.Value()));
  // An empty key keeps the one the provider has.
  std::string key(base::TrimSpace(fields_[2].ed.Value()));
  // Checked after trimming, so spaces alone count as empty. The form stays open with its text for
  // another try.
  if (name.empty() || url.empty()) {
    msg_ = "名称与 base_url 不能为空";
    return;
  }
  auto st = Change([&](config::Settings& s) {
    // Creates the provider or updates an existing one of the same name. The models of an existing
    // one are left as they are.
    config::Provider& p = s.providers[name];
    p.base_url = url;
    if (!key.empty()) p.api_key = key;
  });
  if (!st) {
    msg_ = "保存失败: " + st.error().Message();
    return;
  }
  msg_ = "已添加 " + name + "（回车进入选择默认模型）";
  fields_.clear();
  view_ = View::kProviders;
  auto names = Names();
  // The list is sorted, so the new provider can land on any row; highlighting it makes the next
  // Enter open it.
  sel_ = static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
}

std::string ModelPage::FieldLine(const Field& f, int room, int* cursor) const {
  if (!f.secret) {
    auto [line, col] = f.ed.Render(room);
    *cursor = col;
    return line;
  }
  // The masked text is drawn through a temporary editor, so the field's own editor keeps the real
  // key for Submit.
  Editor shown("", Editor::Kind::kAnswer);
  shown.SetValue(Masked(f.ed.Buf()));
  auto [line, col] = shown.Render(room);
  *cursor = col;
  return line;
}

// Collects head, rows and tail separately because only the rows scroll; the title, hints and
// message keep their place. Very small sizes are raised to 20 columns and 8 lines so that the
// width arithmetic below stays positive.
ModelPage::Painted ModelPage::Paint(int width, int height) const {
  const int w = std::max(width, 20);
  const int h = std::max(height, 8);
  Painted p;
  auto& out = p.lines;
  auto fit = [&](std::string s) { return term::CutWidth(s, w - 1); };
  auto row = [&](const std::string& text, bool on) {
    return fit(on ? std::string(kPointer) + text : "  " + text);
  };
  out.push_back(Styled(kBold, " 模型配置"));
  out.push_back(Styled(kDim, Repeat("─", w - 8)));

  std::vector<std::string> head, rows, tail;
  int sel = -1;
  const std::string cur = Current();
  switch (view_) {
    case View::kProviders: {
      for (const std::string& name : Names()) {
        const config::Provider& pr = settings_.providers.at(name);
        bool def = settings_.default_model.starts_with(name + "/");
        rows.push_back(fmt::format("{}{} — [{}]（{} 个模型）", def ? "* " : "  ", Clean(name),
                                   Clean(pr.base_url), pr.models.size()));
      }
      rows.push_back(std::string(kAddRow));
      sel = sel_;
      tail.push_back(Styled(kDim, " ↑↓ 选择 · Enter 进入/添加 · q 退出"));
      break;
    }
    case View::kModels: {
      head.push_back(Styled(kBold, fit(" " + Clean(cur) + " 的模型")));
      if (fetching_) head.push_back(Styled(kDim, " ⟳ 正在检测服务端模型（GET /models）…"));
      if (!fetch_err_.empty()) {
        head.push_back(
            Styled(kRed, " 检测失败: " + term::CutWidth(Clean(fetch_err_), std::max(w - 12, 1))));
      }
      head.push_back(Styled(kDim, " Enter 设为默认 · r 重新获取 · Esc 返回"));
      head.push_back("");
      for (const std::string& m : models_) rows.push_back(Clean(m));
      for (const char* a : kActions) rows.push_back(a);
      sel = sel_;
      break;
    }
    case View::kInputModel: {
      head.push_back(Styled(kDim, " 输入模型名（Enter 确认 · Esc 取消）"));
      int col = 0;
      std::string line = "  模型名: ";
      // Measured in columns, not bytes, because the label's wide characters take two columns each.
      // The label is 10 columns wide, so the field's room of w - 12 ends the line within the
      // width.
      const int lw = term::StringWidth(line);
      line += FieldLine(fields_[0], w - 12, &col);
      // Taken before the line is added: with two lines in `out` and the hint in `head`, the field
      // is on row 3.
      p.cursor_row = static_cast<int>(out.size() + head.size());
      p.cursor_col = lw + col;
      head.push_back(line);
      break;
    }
    case View::kDeleteConfirm:
      head.push_back(Styled(kRed, fit(" 确认删除提供商 " + Clean(cur) + " ？")));
      head.push_back(Styled(kDim, " y 删除 · n/Esc 取消"));
      break;
    case View::kAddProvider: {
      head.push_back(Styled(kDim, " 添加提供商（Enter 下一项/提交 · Esc 取消）"));
      for (size_t i = 0; i < fields_.size(); ++i) {
        const bool on = static_cast<int>(i) == focus_;
        std::string prefix = (on ? "❯ " : "  ") + fields_[i].label + ": ";
        int col = 0;
        std::string line = prefix + FieldLine(fields_[i], w - 14, &col);
        if (on) {
          p.cursor_row = static_cast<int>(out.size() + head.size());
          // The line is cut further below, so a long label could otherwise put the caret outside
          // the screen.
          p.cursor_col = std::min(term::StringWidth(prefix) + col, w - 1);
        }
        head.push_back(term::CutWidth(line, w - 4));
      }
      break;
    }
  }
  for (auto& l : head) out.push_back(std::move(l));

  // The list, windowed around the selection when it does not fit.
  const int fixed = static_cast<int>(out.size() + tail.size()) + (msg_.empty() ? 0 : 1) + 1;
  // What is left after the title, head, tail, message and bottom rule, but at least three rows, so
  // there is room for one entry between the two markers.
  const int room = std::max(h - fixed, 3);
  const int n = static_cast<int>(rows.size());
  int from = 0, count = n;
  if (n > room) {
    // Two rows are set aside for the markers. With 20 entries, a room of 8 and entry 10 selected,
    // count is 6 and from is 7, so entries 7 to 12 show. The clamp stops the window at either end
    // of the list.
    count = std::max(room - 2, 1);
    from = std::clamp(sel - count / 2, 0, n - count);
  }
  if (from > 0) out.push_back(Styled(kDim, "  ↑ …"));
  for (int i = from; i < from + count; ++i)
    out.push_back(row(rows[static_cast<size_t>(i)], i == sel));
  if (from + count < n) out.push_back(Styled(kDim, "  ↓ …"));
  for (auto& l : tail) out.push_back(std::move(l));
  if (!msg_.empty()) out.push_back(Styled(kDim, fit(" " + Clean(msg_))));
  while (static_cast<int>(out.size()) < h - 1) out.push_back("");
  out.push_back(Styled(kDim, Repeat("─", w - 1)));
  return p;
}

// ---------------------------------------------------------------------------
// The terminal loop

namespace {

// Fetch threads of the page; each ends within the fetch time-out, and the
// page's end cancels them and waits.
class Fetcher {
 public:
  explicit Fetcher(base::Waker* waker) : results_(8, waker) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  ~Fetcher() {
    // Cancelling comes before the joins, so waiting threads can give up early. The threads use
    // ctx_ and results_ through `this`, so they must have ended before those members go.
    cancel_();
    results_.Close();
    threads_.clear();  // joins
  }

  void Start(uint64_t id, const std::string& name, const config::Provider& p) {
    // Copied for the thread, because `p` refers into the page's settings, which a save may replace
    // while the request runs.
    llm::Config cfg{name, p.base_url, p.api_key, ""};
    threads_.emplace_back([this, id, name, cfg] {
      auto [ctx, cancel] = base::WithTimeout(ctx_, kFetchTimeout);
      // Carries the id and provider back, so the page can tell a stale result from a current one
      // and save it under the right name.
      FetchResult r{id, name, {}, {}};
      auto models = llm::Client(cfg).Models(ctx);
      cancel();
      if (models) {
        r.models = std::move(*models);
      } else {
        r.err = models.error().Message();
      }
      // Uses the outer context because the request's own one has been cancelled by now. A push
      // blocked on a full queue then ends with the page, not with the request.
      results_.Push(std::move(r), ctx_);
    });
  }
  std::optional<FetchResult> TryTake() { return results_.TryPop(); }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::BoundedQueue<FetchResult> results_;
  std::list<std::jthread> threads_;
};

}  // namespace

base::Status RunModelPage() {
  // Declared first so that it outlives the screen, reader and fetcher, which hold a pointer to it.
  base::Waker waker;
  term::Screen screen(1, &waker);
  if (auto st = screen.Start(/*mouse=*/false); !st) {
    return base::Fail(base::WrapWithText(st.error(), "进入全屏失败: " + st.error().Message()));
  }
  auto reader = term::Reader::Start(0, &waker);
  Fetcher fetcher(&waker);
  ModelPage page(ModelPageDeps{
      [] { return config::LoadFileForUpdate(); },
      [](const auto& change) { return config::Update(change); },
      [&](uint64_t id, const std::string& name, const config::Provider& p) {
        fetcher.Start(id, name, p);
      },
  });
  while (!page.Quit()) {
    auto [w, h] = screen.Size();
    // Paints once per wake-up, after the waiting input and results have been handled, so a burst
    // of keys costs a single redraw.
    auto painted = page.Paint(w, h);
    screen.Paint(painted.lines, painted.cursor_row, painted.cursor_col);
    waker.Wait();
    while (auto ev = reader->TryNext()) {
      if (auto* k = std::get_if<term::KeyEv>(&*ev)) {
        page.Key(*k);
      } else if (auto* p = std::get_if<term::PasteEv>(&*ev)) {
        page.Paste(p->text);
      }
      // Keys still waiting after the one that quit are not handled, so they cannot change
      // settings.
      if (page.Quit()) break;
    }
    while (auto r = fetcher.TryTake()) page.OnFetched(*r);
    // Without input nobody could quit the page, so the end of input ends the loop.
    if (reader->Ended()) break;
    if (screen.TakeResize()) screen.SyncSize();
  }
  // Stopped before the function returns, because the fetcher's destructor then waits for its
  // threads and the full screen should not stay up meanwhile.
  screen.Stop();
  reader->Close();
  return base::Ok();
}

}  // namespace qx::tui
