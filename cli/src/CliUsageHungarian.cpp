/*
 * Builds the Hungarian help text of the command line program as one string. A fixed block of text
 * comes first and ends with the heading for the environment; the settings are then appended one by
 * one from Settings::AllSettings(), so that part of the list follows the program's own table. For
 * each setting a lookup by variable name picks the Hungarian words, or the setting's own text when
 * the table has none. Apart from that constant table nothing is kept between calls.
 */
#include <map>
#include <string>

#include "cli/CliOptions.h"
#include "common/Settings.h"

namespace {

// The meanings and defaults of the settings in Hungarian, by variable name; a setting
// missing here is shown with its English text.
const std::map<std::string, std::pair<const char*, const char*>>& HungarianSettings() {
    // Built on the first call and kept until the program ends; the language makes this first
    // initialization safe when several threads call at once. A key has to equal the setting's
    // variable text character for character, so "LC_ALL, LC_MESSAGES, LANG" is one key and not
    // three. In the pair the meaning comes first and the default second. Both are only words to
    // print: changing a default here changes no behaviour.
    static const std::map<std::string, std::pair<const char*, const char*>> settings = {
        {"CERTREFRESH_EVENT_LOG", {"fájl, amely soronként minden eseményt megkap", "(nincs)"}},
        {"CERTREFRESH_NSSDB",
         {"a személyes tároló NSS adatbázisa",
          "a megtaláltak: ~/.pki/nssdb, Firefox- és Thunderbird-profilok"}},
        {"CERTREFRESH_PKCS11_MODULE",
         {"a kártya PKCS#11 modulja", "libgtop11dotnet.so, majd p11-kit-proxy.so"}},
        {"CERTREFRESH_REPOSITORY_URL", {"a kiadói tanúsítványtár címe", "(beépített)"}},
        {"CERTREFRESH_CA_FILE",
         {"további megbízható tanúsítványok (PEM) a kiadói tanúsítványtárhoz", "(nincs)"}},
        {"LC_ALL, LC_MESSAGES, LANG", {"nyelv: magyar, ha az értéke hu", "angol"}},
    };
    // The reference and iterators into the map stay valid for callers because the map is static
    // and const.
    return settings;
}

}  // namespace

// Each call assembles a new string, so the caller owns the result and may change it.
std::string HungarianCliUsage() {
    // A raw string literal: line breaks, quotes and leading blanks are printed just as they stand
    // here, so indenting these lines with the code would indent the help. The text must not
    // contain a closing parenthesis directly followed by a double quote, which would end the
    // literal early. Option names, exit codes and defaults such as the 30 days are plain words
    // that nothing ties to the option parser; a change there has to be repeated here by hand. The
    // line break after the last heading puts the first setting on its own line.
    std::string usage = R"(Használat: certrefresh-cli [KAPCSOLÓK]

Megújítja egy tároló tanúsítványait a kiadói tanúsítványtárból
(vagy egy ZIP fájlból): megmutatja a javasolt változtatásokat, végrehajtja a
kijelölteket, és jelentést ad az eredményről.

Tároló:
  --store KINDS  hol vannak a tanúsítványok (alapértelmezés: personal,
                             a felhasználó NSS adatbázisa)
  --pfx FÁJL                 a PFX/P12 fájl (egyben --store pfx)
  --pem FÁJL                 PEM vagy DER tanúsítványfájl, láncával vagy anélkül
                             (egyben --store pem; a --check és az --every-store
                             mellett ismételhető)
  --nssdb MAPPA              az NSS adatbázis (felülírja a CERTREFRESH_NSSDB
                             értékét); nélküle a ~/.pki/nssdb és a Firefox- és
                             Thunderbird-profilok adatbázisait keresi meg, és ha
                             több van, a terminálon kérdez
  --every-store              egy futásban minden tárolót megújít: minden
                             megtalált személyes tárolót (a közös adatbázist és
                             minden Firefox- és Thunderbird-profilt), minden
                             --pfx FÁJL-t (ismételhető) és az --all mellett a
                             kártya moduljainak minden tokenjét; egy lekérdezés,
                             egy javaslatlista, amelynek soraiban a tároló neve áll
  --list-stores              kiírja a megtalált személyes tárolókat (név,
                             mappa, "in use", ha egy futó program használja), majd
                             kilép
  --module ÚTVONAL           a kártya PKCS#11 modulja (felülírja a
                             CERTREFRESH_PKCS11_MODULE értékét); egyik nélkül sem a
                             kártyagyártó modulja, majd a p11-kit proxy (a
                             rendszerben bejegyzett összes modul)
  --token NÉV                a token: a címkéje vagy egy PKCS#11 URI, például
                             "pkcs11:token=Alice;serial=0123" (token, manufacturer,
                             serial, model, slot-id); a --check mellett is
  --slot N                   a kártyaolvasó: az N. (1, 2, ...) a tokent tartalmazó
                             olvasók listájában; --token és --slot nélkül a
                             terminálon kérdez
Megújított tanúsítványok:
  --zip FÁJL                 ebből a ZIP fájlból olvassa őket a kiadói
                             tanúsítványtár helyett
Titkok (soha nem a parancssorban):
  --password-file FÁJL       a PFX jelszava (vagy az NSS adatbázis jelszava): a
                             fájl első sora; a további "PFX<TAB>JELSZÓ" sorok
                             egy-egy PFX fájl saját jelszavát adják
  --pin-file FÁJL            a kártya PIN-kódja: a fájl első sora; a további
                             "TOKEN<TAB>PIN" sorok egy-egy token saját PIN-kódját
                             adják (TOKEN: a címkéje vagy egy PKCS#11 URI)
                             Ezek nélkül a terminálon kérdez, a begépelt szöveg
                             megjelenítése nélkül; ha a szabványos bemenet nem
                             terminál, minden választ egy sorként onnan olvas.
Választás:
  --dry-run                  megmutatja a javaslatokat és megáll; semmi sem
                             változik
  --yes                      kérdés nélkül végrehajtja a kijelölt javaslatokat
                             (különben i/N kérdés)
  --only UJJLENYOMAT         csak azokat a sorokat jelöli ki, amelyek régi
                             tanúsítványának (vagy tanúsítvány nélküli kártyakulcs
                             esetén az új tanúsítványnak) ez a SHA-1 ujjlenyomata;
                             többször is megadható
Kimenet:
  --report FÁJL              az eredményjelentést a FÁJL-ba írja úgy, ahogy az
                             asztali alkalmazás menti (UTF-8, CR LF sorvégek); csak
                             személyes tároló és PFX fájl esetén
  --format text|json         szöveg embereknek (alapértelmezés), vagy egyetlen JSON
                             dokumentum a szabványos kimeneten: --dry-run után a
                             javaslatok, végrehajtás után az eredmény
                             (man certrefresh-cli)
  --lang en|hu               a szövegek nyelve (alapértelmezés: a területi
                             beállításból)
  --help                     kiírja ezt a súgót és kilép
  --version                  kiírja a verziót és kilép

Ellenőrzés (semmit nem változtat, titkot nem kér):
  --check                    minden tárolót megnéz: a személyes tárolók
                             adatbázisait, minden --pfx fájlt (többször is
                             megadható; a jelszót kérő fájlt csak --password-file
                             mellett ellenőrzi) és --store card vagy --all mellett
                             a kártya moduljának minden tokenjét;
                             tanúsítványonként egy sort ír ki
  --all                      a kártya tokenjeit is (az --every-store mellett
                             minden tokent, mindegyiket a saját PIN-kódjával)
  --warn-days N              figyelmeztet a megújítás nélküli tanúsítványokra,
                             amelyek N napon belül lejárnak (alapértelmezés 30)
  --format text|json|prometheus
                             --check mellett: a táblázat (alapértelmezés), egy
                             JSON dokumentum vagy a Prometheus szöveges formátuma
                             (a node_exporter textfile gyűjtője)
  --output FÁJL              az eredményt atomi módon a FÁJL-ba írja a szabványos
                             kimenet helyett
  --notify                   asztali értesítést is mutat, ha megújítás vár vagy
                             egy tanúsítvány hamarosan lejár

Kilépési kód:
  0  a választás szerint megújítva, vagy próbafuttatás, amely javaslatokat mutatott
  1  korán megállt (üzenet, megszakított kérdés, a bemenet vége), vagy a
     javaslatokat elutasították
  2  hibás használat
  3  egy művelet sikertelen: egy megújítás (a hibasorok megnevezik, melyik és
     miért), vagy a jelentés írása
  4  nincs mit megújítani: egyik tanúsítványhoz sincs javasolható megújítás
  5  az ellenőrzés várakozó megújítást talált
  6  az ellenőrzés olyan tanúsítványt talált, amely --warn-days napon belül lejár,
     és még nincs megújítása (ha mindkettő igaz, az 5 az erősebb); ha minden
     naprakész, az ellenőrzés 0-val, ha a keresés nem sikerült, 1-gyel ér véget
  130  egy kérdésnél Ctrl-C szakította meg; a terminál visszaáll, és a futás vége
     a naplóba kerül

Környezet:
)";
    // The order shown is that of AllSettings(), not the sorted order of the map. A table entry
    // whose key matches no setting is silently left out.
    for (const Settings::SettingInfo& setting : Settings::AllSettings()) {
        // A miss is a normal case and not an error: the end iterator selects the setting's own
        // text in both choices below.
        const auto found = HungarianSettings().find(setting.variable);
        // Both choices test the same lookup, so an entry replaces the meaning and the default
        // together. To leave a setting untranslated, omit its whole entry; a null pointer in the
        // pair must not be used, since a std::string cannot be built from one.
        const std::string meaning =
            found != HungarianSettings().end() ? found->second.first : setting.meaning;
        // A translated default hides setting.defaultValue, so when the real default changes, its
        // Hungarian wording has to be changed too.
        const std::string fallback =
            found != HungarianSettings().end() ? found->second.second : setting.defaultValue;
        // Two lines per setting: the name after two blanks, then the meaning after six.
        // CERTREFRESH_EVENT_LOG ends in "(alapértelmezés: (nincs))", with double parentheses
        // because the table's text brings its own pair. The explicit std::string makes the chain
        // of + join strings instead of adding pointers.
        usage += "  " + std::string(setting.variable) + "\n      " + meaning +
                 " (alapértelmezés: " + fallback + ")\n";
    }
    // The text already ends with a line feed, after the last setting or, if there were no
    // settings, after the heading.
    return usage;
}
