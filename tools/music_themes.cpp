// tools/music_themes.cpp — the CRT hum and the four music loops. 22.05 kHz mono keeps each loop small;
// every loop is rendered into a wrapping track, so notes and echoes that run past the end continue at the
// start and the loop repeats without a click. The game plays music at a low fixed volume, so loops are
// normalised fairly high.
#include <cmath>
#include <vector>

#include "synth.h"

namespace {

constexpr int kMusicRate = 22050;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kMusicPeak = 0.8;

// A chord: root note for the bass, then the chord tones (MIDI numbers).
struct Chord {
    int bass;
    std::vector<int> tones;
};

Track make_loop(double bpm, int beats) { return make_track(kMusicRate, beats * 60.0 / bpm, true); }

// Soft clipping keeps stacked voices from cracking before the final level is set.
void finish(Track& t) {
    normalise(t, 1.0);
    for (double& x : t.samples) x = std::tanh(1.2 * x);
    normalise(t, kMusicPeak);
}

}  // namespace

Track make_crt_hum() {
    reset_random(0x4C0FFEEu);
    Track t = make_track(kMusicRate, 2.0, true);
    // Mains hum and its harmonics, each a whole number of cycles in the 2 s loop, breathing once a second.
    render(t, 0.0, 2.0, [](double time) {
        const double breath = 1.0 + 0.08 * std::sin(kTwoPi * 1.0 * time);
        return breath * (0.5 * std::sin(kTwoPi * 60.0 * time) + 0.25 * std::sin(kTwoPi * 120.0 * time + 0.3) +
                         0.1 * std::sin(kTwoPi * 180.0 * time + 1.1) + 0.05 * std::sin(kTwoPi * 240.0 * time));
    });
    add_hiss(t, 0.04, 400.0);
    normalise(t, 0.6);
    return t;
}

// Calm A-minor pad with a plucked arpeggio and a round sine bass, 72 BPM, eight chords of one bar each.
Track make_theme_default() {
    reset_random(0xDEFA17u);
    const double bpm = 72.0, beat = 60.0 / bpm;
    const std::vector<Chord> chords = {
        {45, {57, 60, 64}}, {41, {53, 57, 60, 64}}, {48, {55, 60, 64}}, {43, {55, 59, 62}},
        {45, {57, 60, 64}}, {38, {57, 62, 65}},     {41, {57, 60, 65}}, {40, {56, 59, 64}},
    };
    Track t = make_loop(bpm, 4 * static_cast<int>(chords.size()));
    Voice pad{Wave::Saw, 0.05, {1.2, 0.8, 0.8, 1.6}, 900.0, 3, 9.0, {}};
    Voice glass{Wave::Triangle, 0.05, {1.0, 0.5, 0.9, 1.6}, 0.0, 2, 5.0, {}};
    Voice pluck{Wave::Triangle, 0.13, {0.005, 0.5, 0.0, 0.4}, 2500.0, 1, 0.0, {}};
    Voice bass{Wave::Sine, 0.22, {0.05, 0.3, 0.8, 0.5}, 0.0, 1, 0.0, {}};
    const int arp[8] = {0, 1, 2, 3, 2, 1, 0, 2};
    for (size_t c = 0; c < chords.size(); ++c) {
        const double bar = c * 4 * beat;
        for (int tone : chords[c].tones) {
            add_note(t, pad, bar, 4 * beat, midi_to_hz(tone));
            add_note(t, glass, bar, 4 * beat, midi_to_hz(tone + 12));
        }
        add_note(t, bass, bar, 2 * beat, midi_to_hz(chords[c].bass));
        add_note(t, bass, bar + 2 * beat, 2 * beat, midi_to_hz(chords[c].bass));
        const auto& tones = chords[c].tones;
        for (int i = 0; i < 8; ++i) {
            const int index = arp[i] % static_cast<int>(tones.size() + 1);
            const int note = index < static_cast<int>(tones.size()) ? tones[index] + 12 : tones[0] + 24;
            add_note(t, pluck, bar + i * beat / 2, beat / 2, midi_to_hz(note));
        }
    }
    add_echo(t, 0.75 * beat, 0.35, 0.35);
    finish(t);
    return t;
}

// Synthwave: an octave-bouncing square bass, a saw pad, a simple square lead and four-on-the-floor drums,
// 120 BPM, four chords of two bars.
Track make_theme_retro() {
    reset_random(0x5E7120u);
    const double bpm = 120.0, beat = 60.0 / bpm;
    const std::vector<Chord> chords = {
        {33, {57, 60, 64}}, {29, {57, 60, 65}}, {36, {55, 60, 64}}, {31, {55, 59, 62}}};
    Track t = make_loop(bpm, 32);
    Voice bass{Wave::Square, 0.16, {0.004, 0.18, 0.35, 0.06}, 650.0, 1, 0.0, {}};
    Voice pad{Wave::Saw, 0.035, {0.3, 1.0, 0.7, 0.8}, 1500.0, 3, 14.0, {}};
    Voice lead{Wave::Square, 0.05, {0.01, 0.2, 0.6, 0.15}, 2200.0, 2, 6.0, {}};
    // The lead answers the F chord and then the G chord, each with its own phrase.
    const int lead_over_f[16] = {76, -1, 72, 74, 76, -1, 79, -1, 77, -1, 76, 74, 72, -1, 69, -1};
    const int lead_over_g[16] = {74, -1, 71, 72, 74, -1, 79, -1, 77, -1, 74, 72, 71, -1, 67, -1};
    for (int c = 0; c < 4; ++c) {
        const double start = c * 8 * beat;
        for (int tone : chords[c].tones) add_note(t, pad, start, 8 * beat, midi_to_hz(tone));
        for (int i = 0; i < 16; ++i) {
            const int note = chords[c].bass + ((i % 2) ? 12 : 0) + 12;
            add_note(t, bass, start + i * beat / 2, beat / 2 * 0.8, midi_to_hz(note));
        }
        if (c % 2 == 1) {
            const int* line = c == 1 ? lead_over_f : lead_over_g;
            for (int i = 0; i < 16; ++i)
                if (line[i] > 0) add_note(t, lead, start + i * beat / 2, beat / 2 * 0.9, midi_to_hz(line[i]));
        }
    }
    for (int b = 0; b < 32; ++b) {
        add_kick(t, b * beat, 0.45);
        if (b % 2 == 1) add_snare(t, b * beat, 0.22);
        add_hat(t, b * beat + beat / 2, 0.06);
    }
    add_echo(t, 0.75 * beat, 0.3, 0.25);
    finish(t);
    return t;
}

// Chiptune: a fast 25 % pulse melody over a triangle bass, a quiet 12.5 % arpeggio and noise drums,
// 150 BPM, two eight-bar halves (theme and variation).
Track make_theme_chiptune() {
    reset_random(0xC41B7u);
    const double bpm = 150.0, beat = 60.0 / bpm;
    Track t = make_loop(bpm, 32);
    const std::vector<Chord> chords = {{48, {60, 64, 67}}, {43, {59, 62, 67}}, {45, {60, 64, 69}}, {41, {60, 65, 69}}};
    const int melody[64] = {
        76, 79, 84, 79, 76, 74, 72, 74, 74, 79, 83, 79, 74, 76, 77, 74,
        72, 76, 81, 76, 72, 74, 76, 79, 77, 76, 74, 72, 74, -1, 72, -1,
        84, 83, 84, 79, 76, 79, 84, 86, 86, 83, 79, 83, 86, 88, 86, 83,
        84, 81, 76, 81, 84, 86, 88, 84, 81, 79, 77, 76, 74, 72, -1, -1,
    };
    Voice lead{Wave::Pulse25, 0.12, {0.003, 0.08, 0.6, 0.04}, 4000.0, 1, 0.0, {}};
    Voice arp{Wave::Pulse12, 0.04, {0.002, 0.05, 0.3, 0.02}, 3500.0, 1, 0.0, {}};
    Voice bass{Wave::Triangle, 0.25, {0.003, 0.1, 0.8, 0.03}, 0.0, 1, 0.0, {}};
    for (int i = 0; i < 64; ++i)
        if (melody[i] > 0) add_note(t, lead, i * beat / 2, beat / 2 * 0.85, midi_to_hz(melody[i]));
    for (int half = 0; half < 2; ++half) {
        for (int c = 0; c < 4; ++c) {
            const double start = (half * 16 + c * 4) * beat;
            for (int i = 0; i < 8; ++i) {
                const int note = chords[c].bass + ((i % 2) ? 12 : 0);
                add_note(t, bass, start + i * beat / 2, beat / 2 * 0.7, midi_to_hz(note));
            }
            for (int i = 0; i < 16; ++i) {
                const int tone = chords[c].tones[i % 3] + 12;
                add_note(t, arp, start + i * beat / 4, beat / 4 * 0.6, midi_to_hz(tone));
            }
        }
    }
    for (int b = 0; b < 32; ++b) {
        if (b % 2 == 0) add_kick(t, b * beat, 0.35);
        else add_snare(t, b * beat, 0.25);
        add_hat(t, b * beat + beat / 2, 0.08);
        if (b % 4 == 3) add_hat(t, b * beat + 3 * beat / 4, 0.06);
    }
    finish(t);
    return t;
}

// VHS: detuned, slowly swaying seventh chords with wow and flutter, a soft bass, a lazy beat and tape hiss,
// 70 BPM, four chords of two bars. The wobble completes whole cycles within the loop.
Track make_theme_vhs() {
    reset_random(0x7A9E5u);
    const double bpm = 70.0, beat = 60.0 / bpm;
    Track t = make_loop(bpm, 32);
    const double length = 32 * beat;
    const double wow_hz = 14.0 / length;       // about half a cycle per second
    const double flutter_hz = 170.0 / length;  // about six per second
    auto wobble = [=](double time) {
        return 1.0 + 0.0045 * std::sin(kTwoPi * wow_hz * time) + 0.0012 * std::sin(kTwoPi * flutter_hz * time);
    };
    const std::vector<Chord> chords = {
        {41, {53, 57, 60, 64}}, {40, {52, 55, 59, 62}}, {38, {50, 53, 57, 60}}, {36, {48, 52, 55, 59}}};
    Voice keys{Wave::Saw, 0.045, {0.35, 1.5, 0.6, 1.2}, 1100.0, 3, 18.0, wobble};
    Voice warm{Wave::Triangle, 0.06, {0.4, 1.0, 0.8, 1.2}, 0.0, 2, 10.0, wobble};
    Voice bass{Wave::Sine, 0.22, {0.02, 0.4, 0.7, 0.4}, 0.0, 1, 0.0, wobble};
    Voice bell{Wave::Sine, 0.07, {0.01, 0.9, 0.0, 0.8}, 0.0, 1, 0.0, wobble};
    const int bell_line[8] = {72, 69, 71, 67, 69, 65, 67, 64};
    for (int c = 0; c < 4; ++c) {
        const double start = c * 8 * beat;
        for (int tone : chords[c].tones) {
            add_note(t, keys, start, 8 * beat, midi_to_hz(tone));
            add_note(t, warm, start, 8 * beat, midi_to_hz(tone + 12));
        }
        add_note(t, bass, start, 3 * beat, midi_to_hz(chords[c].bass));
        add_note(t, bass, start + 3.5 * beat, 4 * beat, midi_to_hz(chords[c].bass + 7));
        add_note(t, bell, start + 2 * beat, beat, midi_to_hz(bell_line[2 * c]));
        add_note(t, bell, start + 6 * beat, beat, midi_to_hz(bell_line[2 * c + 1]));
    }
    for (int b = 0; b < 32; ++b) {
        if (b % 4 == 0 || b % 4 == 2) add_kick(t, b * beat, 0.3);
        if (b % 4 == 2) add_snare(t, b * beat + 0.02, 0.1);
    }
    low_pass(t, 3500.0);  // tape loses the top end
    add_echo(t, 1.5 * beat, 0.3, 0.25);
    normalise(t, 1.0);
    add_hiss(t, 0.035, 6000.0);
    finish(t);
    return t;
}
