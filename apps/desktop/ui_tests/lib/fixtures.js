// A signed-in account with folders in most states, a running queue and a
// backup under way: what the screenshots and the full-page checks show.

import { IDLE_BACKUP, job, runtime } from './fake_backend.js';

export const BUSY_ACCOUNT = {
  sync_jobs: [
    job({ id: 'docs', root_name: 'Документы', local_path: '/home/anna/Документы', mode: 'SyncVersions', priority: 'high', total_bytes: 734003200 }),
    job({ id: 'photos', root_name: 'Фотографии 2024', local_path: '/home/anna/Изображения/Фотографии 2024', total_bytes: 18790481920 }),
    job({ id: 'work', root_name: 'Проекты', local_path: '/srv/work/Проекты', mode: 'Mirror', status: 'error', last_error: 'Нет доступа к папке: /srv/work/Проекты/черновики', last_sync_at: '2030-01-14T17:05:00.000Z' }),
    job({ id: 'team', root_name: 'Команда', local_path: '/home/anna/Команда', remote_root_id: 'shared-team', encryption: 'Plain', status: 'idle', last_sync_at: 'remote-attach', total_bytes: 52428800 }),
    job({ id: 'music', root_name: 'Музыка', local_path: '/media/data/Музыка', status: 'needs_binding', priority: 'low', last_sync_at: 'legacy-import', total_bytes: 0 }),
    job({ id: 'old', root_name: 'Архив 2019', local_path: '/media/data/Архив 2019', mode: 'FullBackup', status: 'paused_needs_review', priority: 'low', last_sync_at: null }),
  ],
  sync_runtime_status: runtime({
    running: true,
    status: 'syncing',
    phase_status: 'syncing',
    message: 'Загрузка файлов',
    current_job_id: 'docs',
    current_root_name: 'Документы',
    total_jobs: 2,
    queued_job_ids: ['team'],
    current_job_total_files: 1240,
    current_job_completed_files: 512,
    current_job_completed_bytes: 314572800,
    current_job_total_bytes: 734003200,
    current_file: 'Отчёты/Годовой отчёт 2029.pdf',
    current_file_bytes: 4194304,
    current_file_total_bytes: 12582912,
    active_workers: 4,
  }),
  full_backup_status: {
    ...IDLE_BACKUP,
    running: true,
    status: 'copying',
    message: 'Копирование данных',
    target_path: '/media/usb/TERVOX Full Backup/2030-01-16 09-00',
    current_task: 'Данные',
    completed_files: 1520,
    total_files: 4200,
    completed_bytes: 2147483648,
    total_bytes: 6442450944,
  },
};
