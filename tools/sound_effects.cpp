// tools/sound_effects.cpp — the short one-shot effects: typing click, three beeps, the glitch crackle and
// the game sounds. 44.1 kHz mono, peaks kept low (the effect channels play at full volume).
#include <algorithm>
#include <cmath>

#include "synth.h"

namespace {

constexpr int kEffectRate = 44100;
constexpr double kTwoPi = 6.283185307179586;

// A soft beep: sine with a little square for bite, quick fade in and out.
void add_beep_tone(Track& track, double start, double length, double freq, double amp) {
    Voice sine;
    sine.wave = Wave::Sine;
    sine.amp = amp * 0.8;
    sine.env = {0.004, 0.05, 0.8, 0.03};
    add_note(track, sine, start, length, freq);
    Voice edge;
    edge.wave = Wave::Square;
    edge.amp = amp * 0.15;
    edge.cutoff_hz = 3000.0;
    edge.env = {0.004, 0.05, 0.6, 0.03};
    add_note(track, edge, start, length, freq);
}

}  // namespace

Track make_click() {
    reset_random(0xC11C4u);
    Track t = make_track(kEffectRate, 0.03, false);
    double low = 0.0;
    render(t, 0.0, 0.03, [&](double time) {
        const double noise = random_bipolar();
        low += 0.2 * (noise - low);
        const double tick = std::sin(kTwoPi * 1800.0 * time) * std::exp(-time * 600.0);
        const double in = std::min(1.0, time / 0.0005);
        return (0.7 * low + 0.3 * tick) * std::exp(-time * 220.0) * in;
    });
    normalise(t, 0.3);
    return t;
}

Track make_beep(int which) {
    Track t = make_track(kEffectRate, 0.3, false);
    switch (which) {
        case 1:  // boot line: one short high blip
            add_beep_tone(t, 0.0, 0.06, 1046.5, 1.0);
            break;
        case 2:  // message: rising two-note chime
            add_beep_tone(t, 0.0, 0.07, 659.3, 1.0);
            add_beep_tone(t, 0.09, 0.12, 987.8, 1.0);
            break;
        default:  // a lower, longer tone
            add_beep_tone(t, 0.0, 0.18, 440.0, 1.0);
            break;
    }
    normalise(t, 0.3);
    return t;
}

Track make_glitch() {
    reset_random(0x611C7u);
    Track t = make_track(kEffectRate, 0.45, false);
    // Bit-crushed noise in stuttering bursts over a falling zap.
    double held = 0.0;
    int hold_left = 0;
    bool gate = true;
    int gate_left = 0;
    double phase = 0.0;
    render(t, 0.0, 0.45, [&](double time) {
        if (gate_left-- <= 0) {
            gate = (next_random() % 3) != 0;
            gate_left = 400 + static_cast<int>(next_random() % 2200);
        }
        if (hold_left-- <= 0) {
            held = std::round(random_bipolar() * 4.0) / 4.0;
            hold_left = 2 + static_cast<int>(next_random() % 12);
        }
        phase += (900.0 * std::exp(-time * 6.0) + 60.0) / kEffectRate;
        const double zap = (phase - std::floor(phase)) < 0.5 ? 0.4 : -0.4;
        const double fade = std::min(1.0, time / 0.003) * std::min(1.0, (0.45 - time) / 0.05);
        return ((gate ? held * 0.6 : 0.0) + zap * std::exp(-time * 5.0)) * fade;
    });
    low_pass(t, 5000.0);
    normalise(t, 0.28);
    return t;
}

Track make_chomp() {
    Track t = make_track(kEffectRate, 0.14, false);
    double phase = 0.0;
    render(t, 0.0, 0.14, [&](double time) {
        const double freq = 320.0 - 1400.0 * time;  // a quick downward "nom"
        phase += freq / kEffectRate;
        const double v = (phase - std::floor(phase)) < 0.5 ? 1.0 : -1.0;
        const double env = std::min(1.0, time / 0.004) * std::max(0.0, 1.0 - time / 0.14);
        return v * env;
    });
    low_pass(t, 2500.0);
    normalise(t, 0.3);
    return t;
}

Track make_paddle_hit() {
    Track t = make_track(kEffectRate, 0.08, false);
    Voice v;
    v.wave = Wave::Square;
    v.amp = 1.0;
    v.cutoff_hz = 3500.0;
    v.env = {0.002, 0.04, 0.3, 0.02};
    add_note(t, v, 0.0, 0.05, 493.9);
    normalise(t, 0.3);
    return t;
}

Track make_score() {
    Track t = make_track(kEffectRate, 0.45, false);
    Voice v;
    v.wave = Wave::Pulse25;
    v.amp = 1.0;
    v.cutoff_hz = 3000.0;
    v.env = {0.003, 0.05, 0.7, 0.05};
    const double notes[] = {72, 76, 79, 84};  // C major arpeggio upwards
    for (int i = 0; i < 4; ++i) add_note(t, v, i * 0.08, i == 3 ? 0.12 : 0.07, midi_to_hz(notes[i]));
    normalise(t, 0.3);
    return t;
}
