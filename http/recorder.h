#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/header.h"
#include "http/heap.h"
#include "http/madetext.h"

namespace http {

// A handler's reply, kept to be written later: the fields as they stood
// when the status was chosen, the status, and each body write, packed in
// one buffer of just their size.
class RecordedReply {
public:
    // Does to w what the handler did to its writer. w then makes the same
    // bytes the handler would have made, with the Date and whether the
    // connection closes decided as it writes them.
    void replay(ResponseWriter& w) const;

    // Bytes the reply holds on the heap.
    size_t heapBytes() const { return http::heapBytes(text_); }

    // Made texts a reply keeps as such; more are made whole as they come.
    static constexpr size_t maxMade = 4;

private:
    friend class Recorder;

    // Marks on a value's or a write's length: its bytes are the source of a
    // made text, or it has the source of the made text before it.
    static constexpr uint32_t madeMark = uint32_t{1} << 31;
    static constexpr uint32_t sameMark = uint32_t{1} << 30;

    int status_ = 0;  // 0 when the handler chose none
    uint32_t fields_ = 0;
    uint32_t writes_ = 0;
    // The recipes of the made texts, in the order they are given.
    const Recipe* recipes_[maxMade] = {};
    // Each field as its name's and its value's lengths, then the two; each
    // write's length; then the body bytes, every write's in turn. A made
    // text keeps its source in place of its bytes.
    std::string text_;
};

// The writer that records a handler's reply instead of writing it. It
// answers the handler as Response does: fields set once the status is
// chosen are dropped, and a status without a body takes no body bytes. One
// recorder serves many requests: its storage is kept across reset.
class Recorder final : public ResponseWriter {
public:
    // Runs handler for req and returns what it did.
    RecordedReply record(const Handler& handler, const Request& req);

    Header& header() override { return status_ == 0 ? header_ : late_; }

    void writeHeader(int status) override;

    size_t write(std::string_view body) override;

    // Keeps m's source, not its text, as a long reply is made from it later.
    void setMade(std::string_view name, const MadeText& m) override;

    size_t writeMade(const MadeText& m) override;

private:
    // A made text given to the recorder: a field (an empty stand-in in
    // header_, as its name) or a write.
    struct Made {
        char name[32];
        size_t nameLen = 0;
        const Recipe* recipe = nullptr;
        size_t from = 0, len = 0;  // its source, in sources_
        bool same = false;         // the source of the made text before it
        bool used = false;
    };

    // Records m and returns it; null when no more can be kept.
    Made* keep(const MadeText& m);
    // Puts m's recipe in r; returns the bytes r keeps for it, its source
    // unless the made text before it in r had the same, and sets mark.
    std::string_view placeMade(RecordedReply& r, const Made& m, uint32_t& mark);
    void putFields(RecordedReply& r);
    void putWrites(RecordedReply& r);

    Header header_;
    Header late_;
    int status_ = 0;
    std::vector<uint32_t> writes_;
    std::string body_;
    Made made_[RecordedReply::maxMade];
    size_t madeCount_ = 0;
    size_t recipes_ = 0;  // recipes put in the reply being recorded
    std::string sources_;
    const char* lastSource_ = nullptr;   // where the last made text's source was given
    size_t lastFrom_ = 0, lastLen_ = 0;  // the last source placed in the reply
};

}  // namespace http
