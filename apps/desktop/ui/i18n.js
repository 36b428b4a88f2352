// Translation of the page. The page is written with Russian source texts;
// every fixed text a script shows passes through tr(), which gives the cell of
// the current language. Texts that come from the back end are data: they are
// shown as received, except the English guard texts that uiError() maps.
//
// The table: one row per line, four cells separated by "|": Russian (the key),
// Ukrainian, English, Bulgarian. A two-character backslash-n in a cell is a
// line break. Empty lines only group the rows. When a key occurs twice the
// later row wins. Cells keep the leading and trailing spaces of their key.

const TABLE = String.raw`
Переключить тему|Змінити тему|Switch theme|Смяна на темата
Проверить и установить обновление|Перевірити й установити оновлення|Check for and install an update|Проверка и инсталиране на актуализация
Проверка обновления…|Перевірка оновлення…|Checking for updates…|Проверка за актуализация…
Последняя версия ✓|Остання версія ✓|Up to date ✓|Последна версия ✓
Ожидает перезапуска|Очікує перезапуску|Waiting for restart|Очаква рестартиране
Установлена последняя версия |Установлено останню версію |You have the latest version |Инсталирана е последната версия 
Доступ к ключу шифрования|Доступ до ключа шифрування|Encryption key access|Достъп до ключа за шифроване
Подтвердите получение существующего ключа кодом из письма или приложения-аутентификатора.|Підтвердьте отримання наявного ключа кодом із листа або застосунку-автентифікатора.|Confirm that you are retrieving your existing key with a code from the email or your authenticator app.|Потвърдете получаването на съществуващия ключ с код от имейла или от приложението за удостоверяване.
Подтвердить и продолжить|Підтвердити й продовжити|Confirm and continue|Потвърждаване и продължаване
Получение ключа отменено|Отримання ключа скасовано|Key retrieval cancelled|Получаването на ключа е отменено
Не удалось получить ключ шифрования|Не вдалося отримати ключ шифрування|Could not get the encryption key|Ключът за шифроване не можа да бъде получен
Способ подтверждения|Спосіб підтвердження|Verification method|Начин на потвърждение
Код подтверждения|Код підтвердження|Verification code|Код за потвърждение
Код из письма|Код із листа|Code from the email|Код от имейла
Приложение-аутентификатор|Застосунок-автентифікатор|Authenticator app|Приложение за удостоверяване
Резервный код|Резервний код|Recovery code|Резервен код
Подтвердите вход кодом|Підтвердьте вхід кодом|Confirm the sign-in with a code|Потвърдете влизането с код
Пауза|Пауза|Paused|Пауза
Ⅱ Пауза|Ⅱ Пауза|Ⅱ Pause|Ⅱ Пауза
▶ Продолжить|▶ Продовжити|▶ Resume|▶ Продължаване
▶ Старт|▶ Старт|▶ Start|▶ Старт
■ Стоп|■ Стоп|■ Stop|■ Стоп
В очереди|У черзі|Queued|На опашка
Папки: |Папки: |Folders: |Папки: 
в работе |у роботі |active |активни 
 · в очереди | · у черзі | · queued | · на опашка 
Осталось: |Залишилося: |Remaining: |Остава: 
Обновить ↓|Оновити ↓|Update ↓|Актуализиране ↓
Скачать последнюю версию|Завантажити останню версію|Download the latest version|Изтегляне на последната версия
Скачивание обновления открыто в браузере|Завантаження оновлення відкрито в браузері|The update download was opened in the browser|Изтеглянето на актуализацията е отворено в браузъра
Пауза · текущий блок завершается; продолжение без повторной сверки|Пауза · поточний блок завершується; продовження без повторного звіряння|Paused · the current block is finishing; resuming needs no new check|Пауза · текущият блок се довършва; продължаването е без нова сверка

Сохраняются настройки папок|Зберігаються налаштування папок|Folder settings are being updated|Настройките на папките се запазват
Недопустимый путь подпапки|Неприпустимий шлях підпапки|Invalid subfolder path|Невалиден път на подпапка
Папки-ссылки не поддерживаются|Папки-посилання не підтримуються|Linked folders are not supported|Папки, които са връзки, не се поддържат
Путь вне выбранной папки|Шлях поза вибраною папкою|The path is outside the selected folder|Пътят е извън избраната папка
Папка не найдена|Папку не знайдено|Folder not found|Папката не е намерена
Недопустимый режим подпапки|Неприпустимий режим підпапки|Invalid subfolder mode|Невалиден режим на подпапка
Выберите подпапку|Виберіть підпапку|Select a subfolder|Изберете подпапка
Режим общей папки задаёт владелец|Режим спільної папки задає власник|The owner sets the mode of a shared folder|Режимът на споделена папка се задава от собственика
Путь пересекается с другой настроенной папкой|Шлях перетинається з іншою налаштованою папкою|This path overlaps another configured folder|Пътят се припокрива с друга настроена папка
Этой папкой уже управляет другое задание|Цією папкою вже керує інше завдання|This folder is already managed by another job|Тази папка вече се управлява от друга задача
Завершите восстановление перед настройкой подпапки|Завершіть відновлення перед налаштуванням підпапки|Finish the pending recovery before setting up this subfolder|Завършете възстановяването, преди да настроите подпапката
Локальный индекс занят|Локальний індекс зайнятий|Local index is busy|Локалният индекс е зает
Очередь недоступна|Черга недоступна|Queue unavailable|Опашката е недостъпна
Двусторонний обмен изменениями|Двосторонній обмін змінами|Two-way exchange of changes|Двупосочен обмен на промени
Подключаем подпапку…|Підключаємо підпапку…|Connecting the subfolder…|Свързване на подпапката…
Не запускалась после импорта|Не запускалася після імпорту|Not run since the import|Не е стартирана след импорта
Настройки импортированы. Подтвердите связь с сервером.|Налаштування імпортовано. Підтвердьте зв'язок із сервером.|Settings imported. Confirm the link with the server.|Настройките са импортирани. Потвърдете връзката със сървъра.
Импортировано: проверьте и запустите|Імпортовано: перевірте й запустіть|Imported: review and start|Импортирано: проверете и стартирайте
Сверять обе стороны каждые 30 секунд|Звіряти обидві сторони кожні 30 секунд|Check both sides every 30 seconds|Сверяване на двете страни на всеки 30 секунди
Авто|Авто|Auto|Авто
Выполняется: 1 · ожидают: |Виконується: 1 · очікують: |Running: 1 · waiting: |Изпълнява се: 1 · чакат: 
По кнопке: фото, данные или оба варианта.|За кнопкою: фото, дані або обидва варіанти.|On demand: photos, data or both.|С бутон: снимки, данни или и двете.
Не удалось получить статус полной копии|Не вдалося отримати стан повної копії|Could not get the full backup status|Състоянието на пълното копие не можа да бъде получено
На сервере пока нет папок.|На сервері поки немає папок.|There are no folders on the server yet.|На сървъра все още няма папки.
Подключена|Підключена|Connected|Свързана
 устройств| пристроїв| devices| устройства
Не удалось получить статус очереди|Не вдалося отримати стан черги|Could not get the queue status|Състоянието на опашката не можа да бъде получено
Не удалось прочитать версию приложения|Не вдалося прочитати версію застосунку|Could not read the application version|Версията на приложението не можа да бъде прочетена
Не удалось прочитать сохранённую сессию|Не вдалося прочитати збережений сеанс|Could not read the saved session|Запазената сесия не можа да бъде прочетена
Сначала подтвердите сопоставление импортированных папок через «Папки сервера».|Спочатку підтвердьте зіставлення імпортованих папок у «Папках сервера».|First confirm the links of the imported folders in “Server folders”.|Първо потвърдете съпоставянето на импортираните папки в „Папки на сървъра“.
Сервер вернул список папок в неизвестном формате|Сервер повернув список папок у невідомому форматі|The server returned the folder list in an unknown format|Сървърът върна списъка с папки в непознат формат
Чтение списка папок прежней версии…|Читання списку папок попередньої версії…|Reading the folder list of the previous version…|Четене на списъка с папки от предишната версия…
В этом профиле нет папок текущего устройства.|У цьому профілі немає папок цього пристрою.|This profile has no folders of this device.|В този профил няма папки на това устройство.
Настройки импортированы: |Налаштування імпортовано: |Settings imported: |Импортирани настройки: 
. Уже существовали и не менялись: |. Уже існували й не змінювалися: |. Already present and left unchanged: |. Вече съществуваха и не са променени: 
. Подтвердите связи через «Папки сервера».|. Підтвердьте зв'язки в «Папках сервера».|. Confirm the links in “Server folders”.|. Потвърдете връзките в „Папки на сървъра“.
Удалить «|Видалити «|Remove “|Премахване на „
» из списка синхронизаций?\n\nФайлы на компьютере и сервере удалены не будут.|» зі списку синхронізацій?\n\nФайли на комп'ютері й сервері збережуться.|” from the sync list?\n\nFiles on this computer and the server will be kept.|“ от списъка за синхронизация?\n\nФайловете на компютъра и сървъра ще се запазят.
» удалена из списка синхронизаций. Файлы не удалялись.|» вилучено зі списку синхронізацій. Файли не видалялися.|” was removed from the sync list. No files were deleted.|“ е премахната от списъка за синхронизация. Файловете не са изтрити.
Решения синхронизации|Рішення синхронізації|Sync decisions|Решения за синхронизацията
Изменённые данные сохранены. Выбор применяется при следующей сверке и повторно проверяется, если файлы изменились.|Змінені дані збережено. Вибір застосовується під час наступного звіряння й перевіряється знову, якщо файли змінилися.|Changed data is kept. Your choice is applied at the next check and checked again if the files have changed.|Променените данни са запазени. Изборът се прилага при следващата сверка и се проверява отново, ако файловете са се променили.
Открытых конфликтов нет.|Відкритих конфліктів немає.|No open conflicts.|Няма отворени конфликти.
Решение сохранено для «|Рішення збережено для «|Decision saved for “|Решението е запазено за „
». Нажмите Старт для применения.|». Натисніть «Старт», щоб застосувати.|”. Press Start to apply it.|“. Натиснете „Старт“, за да го приложите.
Общий доступ родительской папки не переносится. Новую серверную папку нужно предоставить участникам отдельно.|Спільний доступ батьківської папки не переноситься. Нову серверну папку потрібно надати учасникам окремо.|Sharing of the parent folder is not carried over. Share the new server folder with its members separately.|Споделянето на родителската папка не се пренася. Новата папка на сървъра трябва да се сподели с участниците отделно.

Остановить копирование|Зупинити копіювання|Stop backup|Спиране на копирането
Копировать журнал|Копіювати журнал|Copy log|Копиране на дневника
Имя на сервере будет взято из имени выбранной папки.|Ім'я на сервері буде взято з імені вибраної папки.|The name on the server is taken from the selected folder.|Името на сървъра ще се вземе от името на избраната папка.
Зашифрованная папка|Зашифрована папка|Encrypted folder|Шифрована папка
Без дополнительного шифрования|Без додаткового шифрування|No extra encryption|Без допълнително шифроване
Выберите папку или введите путь вручную|Виберіть папку або введіть шлях вручну|Choose a folder or type its path|Изберете папка или въведете пътя ръчно
Синхронизация|Синхронізація|Sync|Синхронизация
Вход в аккаунт|Вхід в обліковий запис|Sign in to your account|Вход в профила
Войдите, чтобы увидеть подключённые папки и продолжить синхронизацию.|Увійдіть, щоб продовжити синхронізацію.|Sign in to continue synchronization.|Влезте, за да продължите синхронизацията.
Пароль|Пароль|Password|Парола
Войти|Увійти|Sign in|Вход
Выйти|Вийти|Sign out|Изход
Данные входа сохраняются в системном хранилище устройства.|Дані входу зберігаються в системному сховищі пристрою.|Sign-in details are kept in this device's system keyring.|Данните за вход се пазят в системното хранилище на устройството.
Подключено|Підключено|Connected|Свързано
Резервная копия|Резервна копія|Backup|Резервно копие
Папки сервера|Папки сервера|Server folders|Папки на сървъра
Начать всё|Запустити все|Start all|Стартиране на всички
Остановить всё|Зупинити все|Stop all|Спиране на всички
Добавить папку|Додати папку|Add folder|Добавяне на папка
папок|папок|folders|папки
работает|працює|running|активни
готово|готово|done|готови
внимание|увага|attention|внимание
Очередь пуста|Черга порожня|The queue is empty|Опашката е празна
Выберите папку и нажмите «Старт».|Виберіть папку й натисніть «Старт».|Choose a folder and press “Start”.|Изберете папка и натиснете „Старт“.
Поиск папки...|Пошук папки...|Search folders...|Търсене на папка...
По приоритету|За пріоритетом|By priority|По приоритет
По имени|За назвою|By name|По име
По размеру|За розміром|By size|По размер
ПАПКА|ПАПКА|FOLDER|ПАПКА
РАЗМЕР|РОЗМІР|SIZE|РАЗМЕР
СОСТОЯНИЕ / ПРОГРЕСС|СТАН / ПЕРЕБІГ|STATUS / PROGRESS|СЪСТОЯНИЕ / НАПРЕДЪК
ПОСЛЕДНЯЯ СИНХР.|ОСТАННЯ СИНХР.|LAST SYNC|ПОСЛЕДНА СИНХР.
УПРАВЛЕНИЕ|КЕРУВАННЯ|ACTIONS|ДЕЙСТВИЯ
Нет папок для отображения|Немає папок для показу|No folders to show|Няма папки за показване
Журнал|Журнал|Activity log|Дневник
Скопировать|Скопіювати|Copy|Копиране
Очистить|Очистити|Clear|Изчистване
Подключить папку|Підключити папку|Connect a folder|Свързване на папка
Локальная папка|Локальна папка|Local folder|Локална папка
Выбрать|Вибрати|Browse|Избор
Путь к существующей папке|Шлях до наявної папки|Path to an existing folder|Път до съществуваща папка
Тип синхронизации|Тип синхронізації|Sync type|Вид синхронизация
Архив — только загрузка|Архів — лише вивантаження|Archive — upload only|Архив — само качване
Зеркало папки|Дзеркало папки|Folder mirror|Огледало на папката
Двусторонняя синхронизация + версии|Двостороння синхронізація + версії|Two-way sync + versions|Двупосочна синхронизация + версии
Полная резервная копия|Повна резервна копія|Full backup|Пълно резервно копие
Шифрование|Шифрування|Encryption|Шифроване
Без шифрования|Без шифрування|Not encrypted|Без шифроване
Зашифровано|Зашифровано|Encrypted|Шифровано
Зашифрованные контейнеры TERVOX|Зашифровані контейнери TERVOX|Encrypted TERVOX containers|Шифровани контейнери на TERVOX
Обычные файлы — без дополнительного шифрования|Звичайні файли — без додаткового шифрування|Regular files — no extra encryption|Обикновени файлове — без допълнително шифроване
Отмена|Скасувати|Cancel|Отказ
Подключить|Підключити|Connect|Свързване
Настройки папки|Налаштування папки|Folder settings|Настройки на папката
Папка|Папка|Folder|Папка
Приоритет|Пріоритет|Priority|Приоритет
Высокий|Високий|High|Висок
Средний|Середній|Medium|Среден
Низкий|Низький|Low|Нисък
Удалить из списка|Вилучити зі списку|Remove from the list|Премахване от списъка
Локальные и серверные файлы останутся без изменений.|Локальні й серверні файли залишаться без змін.|Local and server files stay as they are.|Локалните файлове и тези на сървъра остават непроменени.
Сохранить|Зберегти|Save|Запазване
Папки на сервере|Папки на сервері|Folders on the server|Папки на сървъра
Свяжите серверную папку с локальной папкой на этом компьютере.|Пов'яжіть серверну папку з локальною папкою на цьому комп'ютері.|Link a server folder to a local folder on this computer.|Свържете папка от сървъра с локална папка на този компютър.
Повторить загрузку|Повторити завантаження|Load again|Ново зареждане
Закрыть|Закрити|Close|Затваряне
Импортировать список папок|Імпортувати список папок|Import folder list|Импортиране на списъка с папки
Полное резервное копирование|Повне резервне копіювання|Full backup|Пълно резервно копиране
Диск или папка для копии|Диск або папка для копії|Disk or folder for the backup|Диск или папка за копието
Выберите диск или папку|Виберіть диск або папку|Choose a disk or folder|Изберете диск или папка
Что копировать|Що копіювати|What to back up|Какво да се копира
Копировать фото|Копіювати фото|Back up photos|Копиране на снимките
Оригиналы из фототеки TERVOX.|Оригінали з фототеки TERVOX.|Originals from the TERVOX photo library.|Оригиналите от фотобиблиотеката на TERVOX.
Копировать данные|Копіювати дані|Back up data|Копиране на данните
Начать копирование|Почати копіювання|Start backup|Стартиране на копирането
Сопоставить папки|Зіставити папки|Link folders|Съпоставяне на папки
Область хранения на сервере|Область зберігання на сервері|Storage area on the server|Област за съхранение на сървъра
Выберите явно|Виберіть режим|Select a mode|Изберете режим
Я проверил путь и область хранения|Я перевірив шлях і область зберігання|I have checked the path and the storage area|Проверих пътя и областта за съхранение
Сохранить сопоставление|Зберегти зіставлення|Save link|Запазване на съпоставянето
Настройки прежней версии|Налаштування попередньої версії|Settings of the previous version|Настройки от предишната версия
Выбрать другой drive.sqlite|Вибрати інший drive.sqlite|Choose another drive.sqlite|Избор на друг drive.sqlite
Импортировать выбранные настройки|Імпортувати вибрані налаштування|Import the selected settings|Импортиране на избраните настройки
Архив|Архів|Archive|Архив
Зеркало|Дзеркало|Mirror|Огледало
Синхронизация + версии|Синхронізація + версії|Sync + versions|Синхронизация + версии
Полный backup|Повна копія|Full backup|Пълно копие
Ещё не запускалась|Ще не запускалася|Never run|Още не е стартирана
Ещё не было|Ще не було|Not yet|Още не е имало
Готово|Готово|Done|Готово
Ожидает|Очікує|Waiting|Изчаква
Ожидает запуска|Очікує запуску|Waiting to start|Изчаква стартиране
Ожидание связи|Очікування зв'язку|Waiting for connection|Изчакване на връзка
Ошибка|Помилка|Error|Грешка
Ошибка синхронизации|Помилка синхронізації|Sync error|Грешка при синхронизация
Ошибка копирования|Помилка копіювання|Backup error|Грешка при копиране
Ошибка прошлой попытки — подробнее в журнале|Помилка попередньої спроби — докладніше в журналі|The last attempt failed — see the activity log|Предишният опит е неуспешен — подробности в дневника
Папка недоступна|Папка недоступна|Folder unavailable|Папката е недостъпна
Не подключена|Не підключена|Not connected|Не е свързана
Нужно сопоставить|Потрібно зіставити|Needs linking|Нужно е съпоставяне
Подтвердите через Папки сервера|Підтвердьте в Папках сервера|Confirm in Server folders|Потвърдете в Папки на сървъра
Требуется решение|Потрібне рішення|Decision needed|Нужно е решение
Подготовка|Підготовка|Preparing|Подготовка
Подготовка / сверка файлов…|Підготовка / звіряння файлів…|Preparing / checking files…|Подготовка / сверка на файловете…
Поиск файлов|Пошук файлів|Finding files|Търсене на файлове
Проверка изменений|Перевірка змін|Checking changes|Проверка на промените
Сверка с сервером|Звіряння із сервером|Checking with the server|Сверка със сървъра
Проверка|Перевірка|Check|Проверка
Передача|Передавання|Transfer|Прехвърляне
выполняется|виконується|in progress|в процес
ожидает|очікує|waiting|изчаква
В очереди|У черзі|Queued|В опашката
Старт|Старт|Start|Старт
Стоп|Стоп|Stop|Стоп
Запуск…|Запуск…|Starting…|Стартиране…
Очередь запускается|Черга запускається|The queue is starting|Опашката се стартира
Синхронизация завершена|Синхронізацію завершено|Sync complete|Синхронизацията е завършена
Синхронизация остановлена|Синхронізацію зупинено|Sync stopped|Синхронизацията е спряна
Завершено|Завершено|Completed|Завършено
Остановлено|Зупинено|Stopped|Спряно
Не запущено|Не запущено|Not started|Не е стартирано
Последняя проверка завершена|Останню перевірку завершено|Last check complete|Последната проверка е завършена
Изменений для передачи нет|Змін для передавання немає|Nothing to transfer|Няма промени за прехвърляне
Общая папка · хранение у владельца|Спільна папка · зберігається у власника|Shared folder · stored by the owner|Споделена папка · при собственика
Общая · |Спільна · |Shared · |Споделена · 
Только чтение: |Лише читання: |Read only: |Само за четене: 
аккаунт TERVOX|обліковий запис TERVOX|TERVOX account|профил в TERVOX
Сопоставить|Зіставити|Link|Съпоставяне
Подтвердить связь|Підтвердити зв'язок|Confirm link|Потвърждаване на връзката
Загрузка серверных папок…|Завантаження серверних папок…|Loading server folders…|Зареждане на папките от сървъра…
Показать пароль|Показати пароль|Show password|Показване на паролата
Скрыть пароль|Сховати пароль|Hide password|Скриване на паролата
высокий|високий|high|висок
средний|середній|medium|среден
низкий|низький|low|нисък
скорость измеряется…|швидкість вимірюється…|measuring speed…|скоростта се измерва…
файлов|файлів|files|файла
файл|файл|file|файл
осталось|залишилося|remaining|остава
передано|передано|transferred|прехвърлени
потоков|потоків|threads|нишки
завершено|завершено|completed|завършени
приоритет|пріоритет|priority|приоритет
 из | з | of | от 
Б|Б|B|Б
КБ|КБ|KB|КБ
МБ|МБ|MB|МБ
ГБ|ГБ|GB|ГБ
ТБ|ТБ|TB|ТБ
/с|/с|/s|/с
 сек| с| sec| сек
 мин| хв| min| мин
 ч| год| h| ч
Найдено |Знайдено |Found |Намерени 
Проверено |Перевірено |Checked |Проверени 
Решения|Рішення|Decisions|Решения
Сохранить обе|Зберегти обидві|Keep both|Запазване и на двете
Оставить локальную|Залишити локальну|Keep local|Запазване на локалната
Принять серверную|Прийняти серверну|Take the server copy|Приемане на сървърната
Разрешить удаление|Дозволити видалення|Allow deletion|Разрешаване на изтриването
Не удалять|Не видаляти|Don't delete|Без изтриване
Настройки папки сохранены.|Налаштування папки збережено.|Folder settings saved.|Настройките на папката са запазени.
Журнал скопирован в буфер обмена.|Журнал скопійовано в буфер обміну.|Log copied to the clipboard.|Дневникът е копиран в клипборда.
Сначала остановите очередь синхронизации.|Спочатку зупиніть чергу синхронізації.|Stop the sync queue first.|Първо спрете опашката за синхронизация.
Сначала остановите синхронизацию этой папки.|Спочатку зупиніть синхронізацію цієї папки.|Stop syncing this folder first.|Първо спрете синхронизацията на тази папка.
Папка подключена. Нажмите «Старт», чтобы безопасно сверить содержимое.|Папку підключено. Натисніть «Старт», щоб безпечно звірити вміст.|Folder connected. Press “Start” to check its contents safely.|Папката е свързана. Натиснете „Старт“, за да сверите безопасно съдържанието.
Сопоставление сохранено. Передача файлов не запускалась.|Зіставлення збережено. Передавання файлів не запускалося.|Link saved. No file transfer was started.|Съпоставянето е запазено. Не е стартирано прехвърляне на файлове.
Не удалось запустить синхронизацию: |Не вдалося запустити синхронізацію: |Could not start the sync: |Синхронизацията не можа да стартира: 
Не удалось остановить синхронизацию: |Не вдалося зупинити синхронізацію: |Could not stop the sync: |Синхронизацията не можа да бъде спряна: 
Не удалось запустить все папки: |Не вдалося запустити всі папки: |Could not start all folders: |Папките не можаха да стартират: 
Не удалось получить папки: |Не вдалося отримати папки: |Could not load folders: |Папките не можаха да бъдат заредени: 
Не удалось получить папки. |Не вдалося отримати папки. |Could not load folders. |Папките не можаха да бъдат заредени. 
Не удалось получить серверные папки: |Не вдалося отримати серверні папки: |Could not load server folders: |Папките от сървъра не можаха да бъдат заредени: 
Не удалось открыть выбор папки. Введите путь вручную. |Не вдалося відкрити вибір папки. Введіть шлях вручну. |Could not open the folder picker. Type the path instead. |Изборът на папка не можа да се отвори. Въведете пътя ръчно. 
Не удалось открыть конфликты: |Не вдалося відкрити конфлікти: |Could not open the conflicts: |Конфликтите не можаха да бъдат отворени: 
Выберите диск для полной копии|Виберіть диск для повної копії|Choose a disk for the full backup|Изберете диск за пълното копие
Резервная копия не запускалась.|Резервна копія не запускалася.|No backup has run yet.|Резервно копие още не е стартирано.
Полная копия: |Повна копія: |Full backup: |Пълно копие: 
Набор копии: |Набір копії: |Backup set: |Набор на копието: 
файлов скопировано|файлів скопійовано|files copied|копирани файла
Останавливаем очередь; подтверждённые части сохраняются.|Зупиняємо чергу; підтверджені частини зберігаються.|Stopping the queue; confirmed parts are kept.|Спиране на опашката; потвърдените части се запазват.
Останавливаем копирование. Неполный файл не будет отмечен готовым.|Зупиняємо копіювання. Неповний файл не буде позначено готовим.|Stopping the backup. An incomplete file will not be marked as done.|Спиране на копирането. Непълен файл няма да бъде отбелязан като готов.
Автосинхронизация: |Автосинхронізація: |Auto sync: |Автоматична синхронизация: 
Оформление|Оформлення|Appearance|Външен вид
Светлая|Світла|Light|Светла
Тёмная|Темна|Dark|Тъмна
Язык|Мова|Language|Език
Подпапки|Підпапки|Subfolders|Подпапки
Размер из индекса|Розмір з індексу|Size from the index|Размер от индекса
Ещё не проверено|Ще не перевірено|Not checked yet|Още не е проверено
Обновить|Оновити|Refresh|Обновяване
Наследовать|Успадкувати|Inherit|Наследяване
Проверить содержимое заново|Перевірити вміст знову|Check the contents again|Нова проверка на съдържанието
Удаление — только после вашего подтверждения.|Видалення — лише після вашого підтвердження.|Nothing is deleted until you confirm it.|Изтриване — само след вашето потвърждение.
Для продолжения выберите папку незавершённой копии.|Щоб продовжити, виберіть папку незавершеної копії.|To resume, choose the folder of an unfinished backup.|За да продължите, изберете папката на незавършено копие.
Текущие файлы Drive, без истории версий. Для расшифровки нужен ключ.|Поточні файли Drive, без історії версій. Для розшифрування потрібен ключ.|Current Drive files, without version history. Decrypting them needs the key.|Текущите файлове в Drive, без история на версиите. За дешифриране е нужен ключ.
Сохранить зашифрованные данные как исходные .tervox контейнеры|Зберегти зашифровані дані як вихідні контейнери .tervox|Keep encrypted data as the original .tervox containers|Запазване на шифрованите данни като оригинални контейнери .tervox
Для чтения .tervox потребуется ключ Vault.|Для читання .tervox знадобиться ключ Vault.|Reading .tervox files needs the Vault key.|За четене на .tervox ще е нужен ключът от Vault.
Сопоставление не запускает передачу файлов.|Зіставлення не запускає передавання файлів.|Linking does not start any file transfer.|Съпоставянето не стартира прехвърляне на файлове.
Импортируется только список папок и их настройки.|Імпортується лише список папок та їхні налаштування.|Only the folder list and its settings are imported.|Импортират се само списъкът с папки и техните настройки.
После импорта подтвердите связи через «Папки сервера».|Після імпорту підтвердьте зв'язки в «Папках сервера».|After the import, confirm the links in “Server folders”.|След импорта потвърдете връзките в „Папки на сървъра“.
Размер и время изменения проверяются без чтения содержимого.|Розмір і час зміни перевіряються без читання вмісту.|Size and modification time are checked without reading the contents.|Размерът и времето на промяна се проверяват, без да се чете съдържанието.
Правила подпапок|Правила підпапок|Subfolder rules|Правила за подпапките
Отдельный режим подпапки создаёт отдельную серверную папку.|Окремий режим підпапки створює окрему серверну папку.|A subfolder with its own mode gets its own server folder.|Подпапка със собствен режим получава собствена папка на сървъра.
Применить|Застосувати|Apply|Прилагане
Проверка содержимого|Перевірка вмісту|Content check|Проверка на съдържанието
Перечитать содержимое файлов при следующем запуске?|Перечитати вміст файлів під час наступного запуску?|Re-read the file contents at the next run?|Да се прочете ли отново съдържанието на файловете при следващото стартиране?
Сначала остановите передачу.|Спочатку зупиніть передавання.|Stop transfers first.|Първо спрете прехвърлянето.
Правило сохранено. Передача не запущена.|Правило збережено. Передавання не запущено.|Rule saved. No transfer was started.|Правилото е запазено. Не е стартирано прехвърляне.
Подпапка недоступна|Підпапка недоступна|Subfolder unavailable|Подпапката е недостъпна
Нельзя менять режим общей папки здесь.|Тут не можна змінювати режим спільної папки.|The mode of a shared folder cannot be changed here.|Режимът на споделена папка не може да се променя тук.
Подпапка имеет отдельный режим|Підпапка має окремий режим|This subfolder has its own mode|Подпапката има отделен режим
Индекс обновится после проверки.|Індекс оновиться після перевірки.|The index is updated after the check.|Индексът ще се обнови след проверката.

Код шифрования|Код шифрування|Encryption code|Код за шифроване
Обновление: |Оновлення: |Update: |Актуализация: 
Резервный код шифрования|Резервний код шифрування|Encryption recovery code|Резервен код за шифроване
Используйте отдельную фразу, которая отличается от пароля входа. Сохраните резервный код вне TERVOX.|Використовуйте окрему фразу, відмінну від пароля входу. Збережіть резервний код поза TERVOX.|Use a separate phrase that differs from your sign-in password. Keep the recovery code outside TERVOX.|Използвайте отделна фраза, различна от паролата за вход. Пазете резервния код извън TERVOX.
Фраза шифрования|Фраза шифрування|Encryption phrase|Фраза за шифроване
Повторите фразу|Повторіть фразу|Repeat the phrase|Повторете фразата
Сохранённый код|Збережений код|Saved code|Запазен код
Сохраните этот код, затем введите сохранённую копию для проверки.|Збережіть цей код, потім введіть збережену копію для перевірки.|Save this code, then enter your saved copy to check it.|Запазете този код, след това въведете запазеното копие за проверка.
Подготовить код|Підготувати код|Prepare the code|Подготвяне на кода
Проверить сохранённый код|Перевірити збережений код|Check the saved code|Проверка на запазения код
Фразы не совпадают|Фрази не збігаються|The phrases do not match|Фразите не съвпадат
Используйте не менее 16 символов|Використовуйте щонайменше 16 символів|Use at least 16 characters|Използвайте поне 16 знака
Код проверен. Серверное восстановление пока включено; ваши файлы не изменены.|Код перевірено. Серверне відновлення поки що ввімкнене; ваші файли не змінено.|The code is verified. Server recovery stays on for now; your files are unchanged.|Кодът е проверен. Възстановяването през сървъра засега остава включено; файловете ви не са променени.
Код восстановления шифрования|Код відновлення шифрування|Encryption recovery code|Код за възстановяване на шифроването
Отдельная фраза шифрования|Окрема фраза шифрування|Separate encryption phrase|Отделна фраза за шифроване
Ключ открывается на этом компьютере. Используйте код восстановления или отдельную фразу шифрования, а не пароль входа.|Ключ відкривається на цьому комп’ютері. Використовуйте код відновлення або окрему фразу шифрування, а не пароль входу.|The key is opened on this computer. Use the recovery code or the separate encryption phrase, not your sign-in password.|Ключът се отваря на този компютър. Използвайте кода за възстановяване или отделната фраза за шифроване, а не паролата за вход.
`;

const LANGUAGES = ['ru', 'uk', 'en', 'bg'];
const LOCALES = { ru: 'ru-RU', uk: 'uk-UA', en: 'en-GB', bg: 'bg-BG' };
const OPEN_QUOTES = { ru: '«', uk: '«', en: '“', bg: '„' };
const LANGUAGE_KEY = 'tervox-language';
const THEME_KEY = 'tervox-theme';

// The back end's English guard texts and the table keys they are shown as.
const GUARD_TEXTS = new Map([
  ['Stop transfers first', 'Сначала остановите передачу.'],
  ['Folder settings are being updated', 'Сохраняются настройки папок'],
  ['Invalid subfolder path', 'Недопустимый путь подпапки'],
  ['Linked folders are not supported', 'Папки-ссылки не поддерживаются'],
  ['Subfolder unavailable', 'Подпапка недоступна'],
  ['Path outside root', 'Путь вне выбранной папки'],
  ['Folder not found', 'Папка не найдена'],
  ['Invalid subfolder mode', 'Недопустимый режим подпапки'],
  ['Select a subfolder', 'Выберите подпапку'],
  ['Shared folder modes are controlled by their owner', 'Режим общей папки задаёт владелец'],
  ['This path overlaps an existing folder job', 'Путь пересекается с другой настроенной папкой'],
  ['This path is already managed by another folder', 'Этой папкой уже управляет другое задание'],
  ['Complete pending recovery before assigning this subfolder', 'Завершите восстановление перед настройкой подпапки'],
  ['Local index is busy', 'Локальный индекс занят'],
  ['Queue unavailable', 'Очередь недоступна'],
]);

function readStored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (error) {
    console.warn('local storage refused', key, messageOf(error));
  }
}

function knownLanguage(code) {
  return LANGUAGES.includes(code) ? code : 'ru';
}

// The current language and its locale (dates, times, name collation). Other
// modules read these bindings at each use.
export let language = knownLanguage(readStored(LANGUAGE_KEY));
export let locale = LOCALES[language];

function setLanguage(code) {
  language = knownLanguage(code);
  locale = LOCALES[language];
}

// The text of a failure: its message when it is an error object, else itself.
export function messageOf(error) {
  if (error instanceof Error) return error.message;
  return String(error ?? '');
}

// key -> { uk, en, bg }, in table order (the first row of a key sets its place).
function buildTable(text) {
  const rows = new Map();
  for (const line of text.trim().split('\n')) {
    if (line === '') continue;
    const [key, uk, en, bg] = line.split('|').map((cell) => cell.replaceAll('\\n', '\n'));
    rows.set(key, { uk, en, bg });
  }
  return rows;
}

const rows = buildTable(TABLE);

// The table's rows in table order, [key, uk, en, bg] each.
export function translationRows() {
  return [...rows].map(([key, cells]) => [key, cells.uk, cells.en, cells.bg]);
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Keys longest first (a stable sort keeps table order among equal lengths);
// one-character keys are only ever translated whole.
const fragments = [...rows.keys()].filter((key) => key.length > 1).sort((a, b) => b.length - a.length);

// One alternation of all fragments, longest first, so that at each position
// the longest key wins; a replacement is never scanned again. Built once with
// the per-language cells, as neither changes while the page runs.
const translations = Object.fromEntries(
  LANGUAGES.filter((code) => code !== 'ru').map((code) => [
    code,
    {
      cells: new Map([...rows].map(([key, cells]) => [key, cells[code]])),
      expression: new RegExp(fragments.map(escapeRegExp).join('|'), 'g'),
    },
  ]),
);

// The fixed text in the current language: the cell of an exact key, else the
// text with every key inside it replaced. Russian texts are returned as they
// are. Never pass data (names, paths, back-end messages) through it.
export function tr(text) {
  const value = String(text);
  if (language === 'ru') return value;
  const { cells, expression } = translations[language];
  const exact = cells.get(value);
  if (exact !== undefined) return exact;
  return value.replace(expression, (match) => cells.get(match));
}

// A back-end failure as shown: one of the English guard texts in the current
// language, any other text unchanged.
export function uiError(error) {
  const text = messageOf(error);
  const key = GUARD_TEXTS.get(text);
  return key === undefined ? text : tr(key);
}

// The opening quotation mark of the current language, for texts that put a
// name between quotes whose closing half comes from the table.
export function openQuote() {
  return OPEN_QUOTES[language];
}

// The fixed texts scripts put into elements of the page, with what they
// showed, so that a change of language redraws them: element -> [key, rest,
// shown]. A text written over by anything else (a back-end message) is no
// longer ours to translate and is dropped at the next change.
const drawnTexts = new Map();

// Shows tr(key) followed by `rest` (data, shown as it is) in `element`, and
// keeps it in the current language from then on.
export function drawText(element, key, rest = '') {
  const shown = tr(key) + rest;
  element.textContent = shown;
  drawnTexts.set(element, [key, rest, shown]);
}

function redrawTexts() {
  for (const [element, [key, rest, shown]] of drawnTexts) {
    if (element.textContent === shown) drawText(element, key, rest);
    else drawnTexts.delete(element);
  }
}

export function storedTheme() {
  return readStored(THEME_KEY) === 'dark' ? 'dark' : 'light';
}

// Remembers every text node of the body (outside scripts and styles) and
// every placeholder, title and aria-label with its value at this moment.
function snapshotStaticTexts(root) {
  const texts = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      const parent = node.parentElement;
      if (parent && (parent.closest('script') || parent.closest('style'))) return NodeFilter.FILTER_REJECT;
      return node.nodeValue.trim() === '' ? NodeFilter.FILTER_SKIP : NodeFilter.FILTER_ACCEPT;
    },
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push([node, node.nodeValue]);
  const attributes = [];
  for (const element of root.querySelectorAll('[placeholder], [title], [aria-label]')) {
    for (const name of ['placeholder', 'title', 'aria-label']) {
      if (element.hasAttribute(name)) attributes.push([element, name, element.getAttribute(name)]);
    }
  }
  return { texts, attributes };
}

function drawAppearanceButtons() {
  const theme = document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
  const themeButton = document.getElementById('theme-toggle');
  themeButton.textContent = theme === 'dark' ? '☾' : '☀';
  themeButton.setAttribute('aria-pressed', String(theme === 'dark'));
  themeButton.title = tr(theme === 'dark' ? 'Тёмная' : 'Светлая');
  document.getElementById('language-toggle').textContent = `${language.toUpperCase()} ▾`;
  for (const entry of document.querySelectorAll('#language-menu [data-language]')) {
    const current = entry.dataset.language === language;
    entry.classList.toggle('selected', current);
    entry.setAttribute('aria-pressed', String(current));
    entry.setAttribute('aria-checked', String(current));
  }
}

function wireLanguageMenu(languageSelect) {
  const toggle = document.getElementById('language-toggle');
  const menu = document.getElementById('language-menu');
  const picker = toggle.parentElement;
  const setOpen = (open) => {
    menu.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
  };
  toggle.addEventListener('click', () => {
    const open = menu.hidden;
    setOpen(open);
    if (open) menu.querySelector(`[data-language="${language}"]`)?.focus();
  });
  menu.addEventListener('click', (event) => {
    const entry = event.target.closest('[data-language]');
    if (!entry) return;
    languageSelect.value = entry.dataset.language;
    languageSelect.dispatchEvent(new Event('change'));
    setOpen(false);
    toggle.focus();
  });
  document.addEventListener('click', (event) => {
    if (!menu.hidden && !picker.contains(event.target)) setOpen(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !menu.hidden) {
      event.preventDefault();
      setOpen(false);
      toggle.focus();
    }
  });
}

// Translates the static document, wires the language menu and the theme
// controls, and applies the stored theme and language. `onLanguageChange`
// redraws what the scripts drew; `nativeInvoke` is the shell's invoke
// function, through which the window frame follows the theme. Call once.
export function initializeAppearance(onLanguageChange, nativeInvoke) {
  const snapshot = snapshotStaticTexts(document.body);
  const languageSelect = document.getElementById('language');
  const themeSelect = document.getElementById('theme');
  languageSelect.value = language;

  const applyLanguage = () => {
    document.documentElement.lang = language;
    for (const [node, text] of snapshot.texts) node.nodeValue = tr(text);
    for (const [element, name, value] of snapshot.attributes) element.setAttribute(name, tr(value));
    redrawTexts();
    onLanguageChange();
    drawAppearanceButtons();
  };
  languageSelect.addEventListener('change', () => {
    setLanguage(languageSelect.value);
    store(LANGUAGE_KEY, language);
    applyLanguage();
  });
  wireLanguageMenu(languageSelect);

  const applyTheme = () => {
    const theme = themeSelect.value === 'dark' ? 'dark' : 'light';
    document.documentElement.dataset.theme = theme;
    drawAppearanceButtons();
    Promise.resolve()
      .then(() => nativeInvoke('set_app_theme', { theme }))
      .catch((error) => console.warn('window theme not applied', messageOf(error)));
  };
  themeSelect.value = storedTheme();
  document.getElementById('theme-toggle').addEventListener('click', () => {
    themeSelect.value = themeSelect.value === 'dark' ? 'light' : 'dark';
    themeSelect.dispatchEvent(new Event('change'));
  });
  themeSelect.addEventListener('change', () => {
    store(THEME_KEY, themeSelect.value === 'dark' ? 'dark' : 'light');
    applyTheme();
  });

  applyTheme();
  applyLanguage();
}

// Mode labels. Job records name a mode "Archive", "Mirror", "SyncVersions" or
// "FullBackup"; subfolder entries and previous-profile folders carry the
// stored texts, server folders the service's own ("sync", "backup").
const MODE_LABEL_KEYS = new Map([
  ['Archive', 'Архив'],
  ['Mirror', 'Зеркало'],
  ['SyncVersions', 'Синхронизация + версии'],
  ['FullBackup', 'Полный backup'],
  ['archive', 'Архив'],
  ['mirror', 'Зеркало'],
  ['sync_versions', 'Синхронизация + версии'],
  ['full_backup', 'Полный backup'],
]);
const SERVER_MODE_NAMES = new Map([
  ['archive', 'Archive'],
  ['mirror', 'Mirror'],
  ['sync', 'SyncVersions'],
  ['backup', 'FullBackup'],
]);

// The label of a job's mode, or the value itself when it is no known mode.
export function labelMode(mode) {
  const key = MODE_LABEL_KEYS.get(mode);
  return key === undefined ? String(mode ?? '') : tr(key);
}

// The label of a server folder's mode.
export function labelServerMode(mode) {
  const name = SERVER_MODE_NAMES.get(mode);
  return name === undefined ? String(mode ?? '') : labelMode(name);
}
