/*
 * Builds the JSON document that describes the whole server state. The work has two stages:
 * takeSnapshot copies tables, card readings, pulse times, logbook and names into a StateSnapshot,
 * and stateDocument then turns that copy into text without touching the live state, so no lock is
 * held while the string grows. Within the copy, order matters: copyConfiguration fills in the
 * output owners that copyPulsesLeft later reads. The append functions write straight to the end of
 * one shared string, and their callers place the commas between them.
 */
#include "state/state_document.h"

#include "board/card.h"
#include "engine/output_engine.h"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace quarn {

using qnsrv::g_card;

namespace {

// Inputs 1 to 5 sit out of order in the board's raw input byte.
constexpr int kInputMasks[5] = {0x10, 0x20, 0x01, 0x40, 0x80};

// Any value other than 0 and 1 reads as "trigger", so an unexpected number in the table still
// gives a valid word.
const char* modeName(int32_t mode)
{
    if (mode == 0)
        return "none";
    return mode == 1 ? "outputs" : "trigger";
}

const char* boolean(bool value)
{
    return value ? "true" : "false";
}

void appendPair(std::string& json, const std::array<int32_t, 2>& pair)
{
    json += '[' + std::to_string(pair[0]) + ',' + std::to_string(pair[1]) + ']';
}

// Owner and group are zero-based in the snapshot but shown as people count them: owner 0 becomes
// trigger 1 and group 2 becomes "C". An owner outside the trigger range gives null, even while
// "on" is true.
void appendOutput(std::string& json, const OutputSnapshot& output)
{
    json += "{\"on\":";
    json += boolean(output.on);
    json += ",\"line\":";
    json += boolean(output.line);
    json += ",\"group\":\"";
    // The mask keeps the letter within A to H whatever number the snapshot holds.
    json += static_cast<char>('A' + (output.group & 7));
    json += "\",\"inverted\":";
    json += boolean(output.inverted);
    json += ",\"trigger\":";
    json += output.owner >= 0 && output.owner < kTriggers ? std::to_string(output.owner + 1) : "null";
    json += ",\"time_ms\":" + std::to_string(output.timeMs) + '}';
}

void appendTrigger(std::string& json, const TriggerSnapshot& trigger)
{
    json += "{\"mode\":\"";
    json += modeName(trigger.mode);
    json += "\",\"outputs\":[";
    // The loop skips outputs, so the index cannot tell whether a comma is due. Drives set at 0 and
    // 2 give [1,3].
    bool first = true;
    for (int o = 0; o < kOutputs; ++o) {
        if (!trigger.drives[o])
            continue;
        if (!first)
            json += ',';
        json += std::to_string(o + 1);
        first = false;
    }
    json += "],\"time_ms\":" + std::to_string(trigger.timeMs);
    json += ",\"on\":";
    json += boolean(trigger.on);
    json += ",\"left_ms\":";
    // Null means that no running pulse was found for this trigger, or that the snapshot was taken
    // without an engine; 0 is a real reading.
    json += trigger.leftMs ? std::to_string(*trigger.leftMs) : "null";
    json += '}';
}

// A JSON string. Names and the logbook's texts are made safe when they come in, but the text is
// escaped here all the same, so that nothing can end the string or the document.
void appendString(std::string& json, const std::string& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    json += '"';
    for (const char c : text) {
        // Unsigned, because where char is signed the bytes of a multi-byte UTF-8 character would
        // be negative and pass the test for control characters. As it is, bytes from 0x80 up are
        // copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || byte == 0x7F || c == '<' || c == '>' || c == '&') {
            // Also the markup characters: the document may be put into a page by a careless client.
            json += "\\u00";
            json += kHex[byte >> 4];
            json += kHex[byte & 15];
        } else {
            json += c;
        }
    }
    json += '"';
}

void appendEntry(std::string& json, const CommandEntry& entry)
{
    json += "{\"time\":" + std::to_string(entry.unixMs) + ",\"what\":";
    appendString(json, entry.what);
    json += ",\"outcome\":";
    appendString(json, entry.outcome);
    json += ",\"who\":";
    appendString(json, entry.who);
    json += '}';
}

// The position in the array is the line's number less one, so an unnamed line must still take its
// place, as null. `name` is written without escaping and has to be a plain literal.
template <std::size_t N>
void appendNames(std::string& json, const char* name, const std::array<std::string, N>& names)
{
    json += '"';
    json += name;
    json += "\":[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            json += ',';
        if (names[i].empty())
            json += "null";
        else
            appendString(json, names[i]);
    }
    json += ']';
}

void appendLineNames(std::string& json, const LineNames& names)
{
    json += "\"names\":{";
    appendNames(json, "outputs", names.outputs);
    json += ',';
    appendNames(json, "inputs", names.inputs);
    json += ',';
    appendNames(json, "analog_in", names.analogIn);
    json += ',';
    appendNames(json, "analog_out", names.analogOut);
    json += ',';
    appendNames(json, "counters", names.counters);
    json += ',';
    appendNames(json, "triggers", names.triggers);
    json += '}';
}

// Works for element types of different kinds: `append` writes one item and must add no comma of
// its own.
template <class Item, std::size_t N, class Append>
void appendList(std::string& json, const char* name, const std::array<Item, N>& items, Append append)
{
    json += '"';
    json += name;
    json += "\":[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            json += ',';
        append(json, items[i]);
    }
    json += ']';
}

// Caller holds mutLocks and mutConfig. Later steps use the owners copied here instead of reading
// the table again, so that all parts of the snapshot agree on who drives an output.
void copyConfiguration(const ServerState& state, StateSnapshot& snapshot)
{
    for (int o = 0; o < kOutputs; ++o) {
        auto& output = snapshot.outputs[o];
        output.owner = state.g_outOwners[o];
        // Tests the copied owner, not the table, so "on" and "owner" cannot contradict each other.
        // Only -1 means off.
        output.on = output.owner != -1;
        output.group = state.g_groups[o] & 7;
        output.inverted = state.g_inverts[o] != 0;
        output.timeMs = state.g_outTimes[o];
    }
    for (int t = 0; t < kTriggers; ++t) {
        auto& trigger = snapshot.triggers[t];
        trigger.mode = state.g_usetime[t];
        trigger.timeMs = state.g_inTimes[t];
        // Only the exact value 1 counts as a connection; any other number in the matrix reads as
        // not driven.
        for (int o = 0; o < kOutputs; ++o)
            trigger.drives[o] = state.g_xbar[t][o] == 1;
    }
    // A trigger is on when it owns at least one output. The flag is only ever set here, not
    // cleared, so the snapshot has to be a fresh one.
    for (const auto& output : snapshot.outputs) {
        if (output.owner >= 0 && output.owner < kTriggers)
            snapshot.triggers[output.owner].on = true;
    }
}

// Caller holds mutLocks: every pulse starts and stops under it, together with its owner.
void copyPulsesLeft(const OutputEngine& engine, StateSnapshot& snapshot)
{
    // One reading of the clock serves all outputs, so their remaining times can be compared.
    const auto now = std::chrono::steady_clock::now();
    for (int o = 0; o < kOutputs; ++o) {
        const int32_t owner = snapshot.outputs[o].owner;
        const IntervalTimer* timer = engine.pulseTimer(o);
        if (owner < 0 || owner >= kTriggers || !timer)
            continue;
        // A timer without a deadline has nothing running and adds nothing, so leftMs may stay
        // empty.
        const auto deadline = timer->deadline();
        if (!deadline)
            continue;
        // Rounded up: a pulse still running never shows 0 ms; one whose expiry is under way does.
        const int64_t left =
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
        auto& leftMs = snapshot.triggers[owner].leftMs;
        // A trigger may own several outputs; the longest pulse counts. With 120 ms and 450 ms
        // left, the trigger shows 450.
        leftMs = std::max(leftMs.value_or(0), left);
    }
}

// The card's fields are atomic; a reading taken while the poll stores the next may mix two polls.
void copyCard(StateSnapshot& snapshot)
{
    // Loaded once, so that all output bits come from the same reading; bit 0 is output 1. The
    // input byte below is handled the same way.
    const uint8_t lines = g_card.digOuts;
    for (int o = 0; o < kOutputs; ++o)
        snapshot.outputs[o].line = (lines >> o) & 1;
    const uint8_t inputs = g_card.digIns;
    // The masks put the inputs in order: a raw byte of 0x11 means that inputs 1 and 3 are on.
    for (int k = 0; k < 5; ++k)
        snapshot.inputs[k] = (inputs & kInputMasks[k]) != 0;
    snapshot.analogIn = {g_card.anaIn1.load(), g_card.anaIn2.load()};
    snapshot.counters = {g_card.counter1.load(), g_card.counter2.load()};
    snapshot.analogOut = {g_card.anaOut1.load(), g_card.anaOut2.load()};
    snapshot.address = g_card.address;
}

// Shared by both public overloads; a null engine leaves out the remaining pulse times.
StateSnapshot takeSnapshot(ServerState& state, const OutputEngine* engine)
{
    StateSnapshot snapshot;
    {
        // Every switch happens under mutLocks, so owners and lines are seen between two commands.
        std::lock_guard locks(state.mutLocks);
        {
            // Taken inside mutLocks. Code that needs both locks must keep this order, or two
            // threads could wait for each other.
            std::lock_guard config(state.mutConfig);
            copyConfiguration(state, snapshot);
            copyCard(snapshot);
        }
        // Still under mutLocks but after mutConfig is released; it needs the owners that
        // copyConfiguration has just filled in.
        if (engine)
            copyPulsesLeft(*engine, snapshot);
    }
    // From here on no lock of this function is held, so these values may be slightly newer than
    // the outputs above. Both board values come from one get() call and so belong together.
    std::tie(snapshot.connected, snapshot.sinceMs) = state.board.get();
    snapshot.hits = state.g_hits;
    snapshot.pollMs = state.g_InputPollTime;
    snapshot.clientControls = state.g_clientControls;
    snapshot.logbook = state.commands.recent();
    snapshot.names = state.names.get();
    return snapshot;
}

}  // namespace

StateSnapshot takeSnapshot(ServerState& state)
{
    return takeSnapshot(state, nullptr);
}

StateSnapshot takeSnapshot(ServerState& state, const OutputEngine& engine)
{
    return takeSnapshot(state, &engine);
}

// Reads nothing but the snapshot, so the same snapshot gives the same text. Clients find the
// values by these key names, so renaming one changes the format.
std::string stateDocument(const StateSnapshot& snapshot)
{
    std::string json;
    // Only a starting capacity to save reallocations; a long logbook or long names let the string
    // grow beyond it.
    json.reserve(1536);
    json += '{';
    appendList(json, "outputs", snapshot.outputs, appendOutput);
    json += ',';
    appendList(json, "inputs", snapshot.inputs,
               [](std::string& out, bool on) { out += boolean(on); });
    json += ",\"analog_in\":";
    appendPair(json, snapshot.analogIn);
    json += ",\"counters\":";
    appendPair(json, snapshot.counters);
    json += ",\"analog_out\":";
    appendPair(json, snapshot.analogOut);
    json += ",\"client_controls\":";
    json += boolean(snapshot.clientControls);
    json += ",\"hits\":" + std::to_string(snapshot.hits);
    json += ",\"address\":" + std::to_string(snapshot.address);
    json += ",\"board\":{\"connected\":";
    json += boolean(snapshot.connected);
    json += ",\"since\":" + std::to_string(snapshot.sinceMs) + '}';
    json += ",\"poll_ms\":" + std::to_string(snapshot.pollMs);
    json += ',';
    appendList(json, "triggers", snapshot.triggers, appendTrigger);
    json += ",\"logbook\":[";
    for (std::size_t i = 0; i < snapshot.logbook.size(); ++i) {
        if (i > 0)
            json += ',';
        appendEntry(json, snapshot.logbook[i]);
    }
    json += "],";
    // Writes its own "names" key and braces, unlike appendPair, which needs the key written first.
    appendLineNames(json, snapshot.names);
    json += '}';
    return json;
}

// Without an engine "left_ms" is null for every trigger, even while a pulse runs; the overload
// below fills it in.
std::string stateDocument(ServerState& state)
{
    return stateDocument(takeSnapshot(state));
}

std::string stateDocument(ServerState& state, const OutputEngine& engine)
{
    return stateDocument(takeSnapshot(state, engine));
}

}  // namespace quarn
